#include "volume/core/console.h"

#include <cstring>

#include "platform/console.h"

void print_banner(const char* program_name) { con_printf("\n%s v1.0\n", program_name); }

void print_version(const char* program_name) { con_printf("%s v1.0\n", program_name); }

namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The decimal digits at `p`: their value modulo 2^32 in *value, and in
// *past whether their true value passes `limit`.  The first character after
// them.
const char* read_decimal(const char* p, uint32_t limit, uint32_t* value, bool* past)
{
    uint32_t v = 0;
    uint64_t whole = 0;  // the true value, until it passes the limit
    bool over = false;
    while (*p >= '0' && *p <= '9') {
        uint32_t d = uint32_t(*p++ - '0');
        v = v * 10u + d;
        if (!over) {
            whole = whole * 10u + d;
            over = whole > limit;
        }
    }
    *value = v;
    *past = over;
    return p;
}

}  // namespace

int32_t dos_atol(const char* text)
{
    const char* p = text;
    while (is_c_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t value = 0;  // modulo 2^32, as the 16-bit C library's atol accumulates
    bool past = false;
    read_decimal(p, 0xFFFFFFFFu, &value, &past);
    if (negative)
        value = 0u - value;
    return int32_t(value);
}

int16_t dos_atoi(const char* text) { return int16_t(uint16_t(uint32_t(dos_atol(text)) & 0xFFFFu)); }

int16_t parse_size_argument(const char* text, uint32_t* requested_bytes)
{
    uint32_t kb = 0;
    bool past = false;
    const char* p = read_decimal(text, MAX_SIZE_KB, &kb, &past);
    if (p == text || past)
        return 0;  // no digits, or more than the largest size
    if (*p == 'K' || *p == 'k')
        p++;
    if (*p != '\0')
        return 0;
    *requested_bytes = kb << 10;
    return 1;
}

void print_size_refused(const char* text)
{
    con_printf("ERROR: Size %s is not 0 to %lu K bytes\n", text, (unsigned long)MAX_SIZE_KB);
}

int16_t help_requested(int argc, char** argv)
{
    if (argc != 2)
        return ASKED_NOTHING;
    const char* a = argv[1];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "/?") == 0)
        return ASKED_HELP;
    return std::strcmp(a, "--version") == 0 ? ASKED_VERSION : ASKED_NOTHING;
}

int16_t parse_debug_option(int argc, char** argv)
{
    int16_t level = 0;
    if (argc != 4)
        return 0;
    const char* opt = argv[3];
    if (opt[0] != '/')
        return 0;
    if (opt[1] == 'D') {
        if (opt[2] == ':')
            level = dos_atoi(opt + 3);
        else
            level = 1;
    }
    con_printf("\nDebug level %s, %d\n", opt, int(level));
    return level;
}

int16_t read_yes_no(void)
{
    for (;;) {
        int16_t c = con_getchar();
        if (c < 0)
            return 0;  // end of standard input answers no
        if (c == 'Y' || c == 'y')
            return 1;
        if (c == 'N' || c == 'n')
            return 0;
    }
}

int16_t ask_safe_amount(void)
{
    con_printf("Do you\n\twant Dymarc to adjust your request to a safe amount?");
    con_printf("\n\t[Y/N] No, will terminate this operation without making any");
    con_printf("\n\tchanges to the file.\n");
    return read_yes_no();
}

// Runs in the middle of whatever the program was doing: only
// async-signal-safe calls (write, open/read/close of the terminal, signal
// disposition, _exit).  Streams on this host keep nothing buffered, so a
// quit loses nothing that the interrupted work had written.
void on_interrupt(int sig)
{
    (void)sig;
    sig_ignore_int();
    con_keyboard_raw();  // from here on a key press is neither echoed nor held
    con_write("\n!!!!Interrupted!!!!\n Warning Quiting may destroy your Disk?\n\n");
    con_write("\nDo you still wish to quit???[Y/N]\n");
    int16_t key = con_getch();
    con_keyboard_restore();
    if (key == 'y' || key == 'Y')
        dos_exit(EXIT_INTERRUPTED);
    con_write("\n");
    sig_install_int(on_interrupt);
}

int16_t install_on_interrupt(void) { return sig_install_int(on_interrupt); }
