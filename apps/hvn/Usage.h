/*
 * Holds the help text as one constant string, which the telephone's main writes to standard output
 * before it creates the application object, so no display is needed.
 */
#pragma once
// The text of `hvn --help`; the manual page hvn(1) is made from it (and from dist/man/hvn.h2m).
namespace hvn {

// Adjacent literals join into one string, so each line carries its own newline; fputs adds none
// and prints a percent sign as it stands.
inline constexpr const char kHvnUsage[] =
    "Usage: hvn [COMMAND]\n"
    "Halvern, a desktop internet telephone: a speed dial list of people known by name and\n"
    "e-mail address, who of them is online, and calls straight between the two computers.\n"
    "\n"
    "COMMAND, the rest of the command line, goes to the telephone; when one already runs in the\n"
    "same home it takes the command over and this start ends:\n"
    "  call:NAME;EMAIL       call this person\n"
    "  hvn:EMAIL             call the person with this e-mail address (the form of hvn: links)\n"
    "  hvn:call:NAME;EMAIL   the same with a name\n"
    "  hangup:               hang up the current call\n"
    "A second character d or D in COMMAND (for example -d or -D) also starts the trouble-shooting\n"
    "log, in detail with D.\n"
    "\n"
    "  --help                show this text and end\n"
    "  --version             show the version and end\n";

}  // namespace hvn
