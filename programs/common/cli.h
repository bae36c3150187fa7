// The conventions of the newer programs (dvinfo, dvcheck, dvpack and those
// after them), kept in one place so that every such program reads its
// command line, names what is wrong and ends the same way:
//
//   - long options (--json), a one-letter form where the program gives one
//     (-v), -h as --help, --version; `--` ends the options wherever it
//     stands, so every word after it is an operand;
//   - a usage error is "PROG: WHAT IS WRONG" and "Try 'PROG --help' for more
//     information." on standard error, and the program's usage status;
//   - a file that cannot be taken is named with its reason, in the same
//     words in every program ("does not exist", "cannot be opened:
//     permission denied", "is a directory", "is not a regular file", "is
//     in use by another program");
//   - with --json, every run that reaches FILE prints one JSON object, a
//     failure's with its "error"; a usage error, --help and --version print
//     none;
//   - a result that cannot be written to standard output is a failure: a
//     line on standard error, the program's failure status.
//
// A program describes itself once, in a cli_program: its name (the first
// word of every line the module prints), its help, its own options and
// operands and its statuses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "volume/core/json.h"
#include "volume/core/lock.h"

struct cli_option {
    const char* name;          // the long name, without its "--"
    char letter;               // its one-letter form ('v' for -v), 0 for none
    bool takes_value;          // --name=VALUE, --name VALUE (or -l VALUE)
    bool optional_value = false;  // (takes_value false) --name=VALUE, or --name alone (value "")
};

struct cli_program {
    const char* name;                   // "dvinfo"
    const char* help;                   // the whole text --help prints
    std::vector<cli_option> options;    // the program's own (-h, --help and --version are every program's)
    std::vector<const char*> operands;  // their names, in order ("FILE"); each must be given
    int usage_status;                   // the exit status of a usage error
    int failure_status;                 // of a run whose result could not be written
    const char* result;                 // what standard output carries ("report", "result")
    bool dash_digit_operands;           // a word of '-' and a digit ("-100K") is an operand, not an option
};

struct cli_args {
    std::vector<const char*> operands;  // one per name the program gives
    std::vector<const char*> values;    // per option, in the program's order: its value ("" for one
                                        // without), null when not given
    bool given(size_t option) const { return values[option] != nullptr; }
};

// cli_parse's answer when the run goes on.
enum : int { CLI_GO_ON = -1 };

// Read the command line into *args: CLI_GO_ON, or the run's exit status
// once it is over -- 0 after the help or the version line (standard
// output), the usage status after the usage error.  Options may stand
// before, between and after the operands; the last of an option given
// twice counts.
int cli_parse(const cli_program& program, int argc, char** argv, cli_args* args);

// The usage error: its two lines on standard error; the usage status.
int cli_usage_error(const cli_program& program, const std::string& what);

// A file's name as the messages show it: as given, or '' when empty.
std::string cli_name(const char* path);

// Why FILE, whose lock could not be taken, cannot be had (`error`: the
// lock's, a DOS error): "is in use by another program" or the reason the
// file cannot be opened, asked of its attributes.
std::string cli_open_reason(const char* path, int16_t error);
// The same of a lock holder: "" when it holds the lock.
inline std::string cli_lock_refusal(const volume_lock& lock, const char* path)
{
    return lock.held() ? std::string() : cli_open_reason(path, lock.error);
}

// An operational failure's line on standard error: "PROG: FILE REASON".
void cli_fail_line(const cli_program& program, const char* path, const std::string& reason);

// The JSON object of a run that reached FILE and failed, left open after
// its first members ("path", "status": "failed", "error") for the
// program's own; cli_print_json closes and prints it.
json_writer cli_failure_json(const char* path, const std::string& error);
void cli_print_json(json_writer& j);

// Every run's end: `status`, unless something written to standard output
// was lost -- then the line "PROG: the RESULT could not be written to
// standard output" (after "DONE, but " when the run had done its work:
// `done` says what it did) and the failure status.
int cli_finish(const cli_program& program, int status, const std::string& done = "");
