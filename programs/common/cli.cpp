// The newer programs' conventions: the command line, the usage error, the
// reasons a file cannot be had, the failure's JSON and the run's end.
#include "programs/common/cli.h"

#include <cctype>
#include <cstring>

#include "platform/console.h"
#include "platform/files.h"

namespace {

// Where the command line is read: the word at `i`, the options' values so
// far, the operands.
struct reading {
    const cli_program& program;
    int argc;
    char** argv;
    // read_option moves this on when it takes the next word as a value, so the loop in cli_parse
    // does not see that word again.
    int i;
    cli_args* args;
};

// The program's option of that long name (the `length` bytes of `name`),
// or -1.
int option_named(const cli_program& p, const char* name, size_t length)
{
    // The length is compared as well because `name` may run on into "=VALUE". It also makes the
    // match exact: "--js" does not stand for "--json".
    for (size_t k = 0; k < p.options.size(); k++)
        if (std::strlen(p.options[k].name) == length && std::strncmp(p.options[k].name, name, length) == 0)
            return int(k);
    return -1;
}

// An option without a short form holds 0 here, which never matches, since read_option passes a
// letter only from a name of length 1.
int option_lettered(const cli_program& p, char letter)
{
    for (size_t k = 0; k < p.options.size(); k++)
        if (p.options[k].letter == letter)
            return int(k);
    return -1;
}

// The option `word` names (--name, --name=VALUE, -l), its value taken
// from the word or the next one: CLI_GO_ON or the usage status.
int read_option(reading& r, const char* word)
{
    const cli_program& p = r.program;
    const bool is_long = word[1] == '-';
    const char* name = word + (is_long ? 2 : 1);
    const char* equals = is_long ? std::strchr(name, '=') : nullptr;
    // For "--size=10" the name starts at "size=10" and the length is 4. For "-v" it is 1; "-vx"
    // has length 2 and is refused as unknown, so short options cannot be joined.
    const size_t length = equals ? size_t(equals - name) : std::strlen(name);
    const int k = is_long ? option_named(p, name, length) : length == 1 ? option_lettered(p, name[0]) : -1;
    if (k < 0)
        return cli_usage_error(p, std::string("unknown option '") + word + "'");
    // The name without its value, for the messages below.
    const std::string shown = is_long ? "--" + std::string(name, length) : std::string(word);
    // Tested before takes_value, which is false for these options too. The following word is never
    // taken as the value: it is read as a word of its own.
    if (p.options[k].optional_value) {
        r.args->values[k] = equals ? equals + 1 : "";
    } else if (!p.options[k].takes_value) {
        if (equals)
            return cli_usage_error(p, "option '" + shown + "' takes no value");
        r.args->values[k] = "";
    } else if (equals) {
        // Values point into argv rather than being copied, so argv must outlive the parsed
        // arguments. "--name=" is accepted and gives an empty value.
        r.args->values[k] = equals + 1;
    } else if (r.i + 1 < r.argc) {
        // The next word is taken whatever it looks like, so even "--help" or "--" becomes the
        // value here.
        r.args->values[k] = r.argv[++r.i];
    } else {
        return cli_usage_error(p, "option '" + shown + "' needs a value");
    }
    return CLI_GO_ON;
}

// "FILE", "FILE and SIZE", "FILE, SIZE and MODE".
std::string names_of(const std::vector<const char*>& names)
{
    std::string s;
    for (size_t k = 0; k < names.size(); k++)
        s += std::string(k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    return s;
}

// The operands against the names the program gives.
int check_operands(const cli_program& p, const cli_args& a)
{
    const size_t want = p.operands.size();
    // The count given is also the index of the first missing name: with FILE and SIZE wanted and
    // one operand present, operands[1] yields "no SIZE given".
    if (a.operands.size() < want)
        return cli_usage_error(p, std::string("no ") + p.operands[a.operands.size()] + " given");
    if (a.operands.size() > want)
        return cli_usage_error(p, want == 1 ? std::string("only one ") + p.operands[0] + " may be given"
                                            : "only " + names_of(p.operands) + " may be given");
    return CLI_GO_ON;
}

}  // namespace

int cli_parse(const cli_program& program, int argc, char** argv, cli_args* args)
{
    *args = cli_args();
    // One null per option, so read_option can store by option index and a later occurrence
    // overwrites an earlier one.
    args->values.assign(program.options.size(), nullptr);
    reading r{program, argc, argv, 1, args};
    bool only_operands = false;
    for (; r.i < argc; r.i++) {
        const char* word = argv[r.i];
        // A lone "-" and an empty word are both operands.
        const bool dashed = word[0] == '-' && word[1] != '\0';
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold for bytes of 0x80 and above.
        const bool number = dashed && program.dash_digit_operands && std::isdigit(static_cast<unsigned char>(word[1]));
        // Comes before the option tests so that after "--" even "--help" is an operand.
        if (only_operands || !dashed || number) {
            args->operands.push_back(word);
        } else if (std::strcmp(word, "--") == 0) {
            // The first "--" is dropped; a second one is kept as an operand.
            only_operands = true;
        } else if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
            // Words are handled in order, so help ends the run before later words are looked at,
            // but an unknown option standing earlier is reported instead.
            con_printf("%s", program.help);
            return 0;
        } else if (std::strcmp(word, "--version") == 0) {
            con_printf("%s 1.0\n", program.name);
            return 0;
        } else {
            const int status = read_option(r, word);
            if (status != CLI_GO_ON)
                return status;
        }
    }
    // Operands are counted only once all words are read, so options may follow them and --help
    // works without a FILE.
    return check_operands(program, *args);
}

int cli_usage_error(const cli_program& program, const std::string& what)
{
    con_eprintf("%s: %s\nTry '%s --help' for more information.\n", program.name, what.c_str(), program.name);
    return program.usage_status;
}

std::string cli_name(const char* path) { return *path ? std::string(path) : std::string("''"); }

std::string cli_open_reason(const char* path, int16_t error)
{
    // Decided from the lock's error first, because the attributes asked for below say nothing
    // about a lock.
    if (error == DOS_E_LOCK_VIOLATION)
        return "is in use by another program";
    uint16_t attr = 0;
    const int16_t found = dos_getfileattr(path, &attr);
    // What the lookup finds now outranks `error`, which counts again only in the permission test.
    // A directory is thus named as one even when the lock was refused with access denied.
    if (found == DOS_E_FILE_NOT_FOUND || found == DOS_E_PATH_NOT_FOUND || found == DOS_E_INVALID_DRIVE)
        return "does not exist";
    if (found == DOS_E_OK && (attr & DOS_ATTR_DIRECTORY))
        return "is a directory";
    if (found == DOS_E_OK && (attr & DOS_ATTR_DEVICE))
        return "is not a regular file";
    if (found == DOS_E_ACCESS_DENIED || error == DOS_E_ACCESS_DENIED)
        return "cannot be opened: permission denied";
    return "cannot be opened";
}

void cli_fail_line(const cli_program& program, const char* path, const std::string& reason)
{
    con_eprintf("%s: %s %s\n", program.name, cli_name(path).c_str(), reason.c_str());
}

json_writer cli_failure_json(const char* path, const std::string& error)
{
    json_writer j;
    j.open_object();
    j.text("path", path);
    j.text("status", "failed");
    j.text("error", error);
    return j;
}

void cli_print_json(json_writer& j)
{
    // Closes the object cli_failure_json left open, so the program's own members must be added
    // before this call, and it is made once per object.
    j.close_object();
    // Printed through "%s" because the text may itself contain percent signs.
    con_printf("%s", j.out.c_str());
}

int cli_finish(const cli_program& program, int status, const std::string& done)
{
    // Looks at the output's state at this moment, so the call belongs after the last thing the
    // program prints.
    if (!con_output_failed())
        return status;
    // With `done` "2 files read" and result "report" the line reads "PROG: 2 files read, but the
    // report could not be written to standard output"; with `done` empty both the phrase and ",
    // but " drop out.
    con_eprintf("%s: %s%sthe %s could not be written to standard output\n", program.name, done.c_str(),
                done.empty() ? "" : ", but ", program.result);
    return program.failure_status;
}
