// Console conventions shared by the three programs: banner, usage, the size
// argument, the debug option, the yes/no loop, the safe-amount question and
// the Ctrl-C handler with its quit prompt.
#pragma once
#include <cstdint>

#include "platform/console.h"

// Exit statuses of the programs.
enum : int {
    EXIT_DONE = 0,         // the completion line was printed
    EXIT_FAILED = 1,       // any failure or refusal
    EXIT_USAGE = 2,        // the usage line was printed
    EXIT_INTERRUPTED = 130 // the user quit at the Ctrl-C prompt
};

// The banner every run but --version starts with: "\n<NAME> v1.0\n".
void print_banner(const char* program_name);
// The version line, --version's whole output: "<NAME> v1.0\n", on the first
// line (the banner without its leading newline).
void print_version(const char* program_name);

// The C library's decimal conversions as on the 16-bit target: leading
// white space, an optional sign, digits up to the first other character;
// no digits gives 0.  dos_atol wraps modulo 2^32, dos_atoi modulo 2^16.
int32_t dos_atol(const char* text);
int16_t dos_atoi(const char* text);

// The largest size argument whose byte count fits 32 bits.
enum : uint32_t { MAX_SIZE_KB = 4194303 };

// The size argument as the programs take it: decimal digits, optionally
// followed by one "K" or "k" (the unit they work in), and nothing else (no
// blanks, sign, dot, other letters or an empty text), at most MAX_SIZE_KB.
// 1 with *requested_bytes = the value times 1024; 0 when the text is not
// such a size (nothing printed, *requested_bytes untouched).
int16_t parse_size_argument(const char* text, uint32_t* requested_bytes);

// The refusal of a size argument that parse_size_argument does not take:
// "ERROR: Size %s is not 0 to 4194303 K bytes\n" with the text as typed.
void print_size_refused(const char* text);

// What a lone argument asks for: "--help" or "/?" the help text (after the
// banner), "--version" the version line alone, anything else nothing.
enum : int16_t { ASKED_NOTHING = 0, ASKED_HELP = 1, ASKED_VERSION = 2 };
// `argc` counts the program name; only a single argument is looked at.
int16_t help_requested(int argc, char** argv);

// The debug option.  `argc` counts the program name.  The option is looked
// at only when there are exactly three arguments after the name; prints
// "\nDebug level %s, %d\n" when the third begins with "/".  Returns the level.
int16_t parse_debug_option(int argc, char** argv);

// Reads standard input until Y, y, N or n.  1 for yes, 0 for no; the end of
// standard input answers no.
int16_t read_yes_no(void);

// The three-line safe-amount question, then read_yes_no.
int16_t ask_safe_amount(void);

// The library's SIGINT handler: the quit prompt; y/Y ends the program with
// EXIT_INTERRUPTED, any other key (or no terminal to read) goes on.
void on_interrupt(int sig);

// Install on_interrupt for SIGINT: 1 on success, 0 on failure.
int16_t install_on_interrupt(void);
