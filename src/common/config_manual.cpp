/*
 * Builds the roff source of the configuration file's manual page: a fixed head, then one tagged
 * paragraph per table key under section headings, then a fixed tail. Key names, meanings and
 * summaries pass through RoffText, so table text cannot be read as roff requests; the head and
 * tail are already roff and are appended unchanged. KeySummary turns each key's type, range,
 * default and writer into one line, and it uses DefaultValue so the page shows the default the
 * programs take.
 */
#include "common/config_manual.h"

#include <limits>

namespace va {

namespace {

// The manual's name for each type. The return after the switch covers a value outside the
// enumerators.
std::string TypeName(ValueType type) {
    switch (type) {
        case ValueType::kText:
            return "text";
        case ValueType::kInteger:
            return "number";
        case ValueType::kBoolean:
            return "switch";
        case ValueType::kTime:
            return "time";
        case ValueType::kDateTime:
            return "date and time";
        case ValueType::kScrambled:
            return "scrambled text";
    }
    return "text";
}

// The words of a key with choices, "none, starttls, tls".
std::string Words(std::string_view choices) {
    std::string words;
    for (char ch : choices) words += ch == '|' ? std::string(", ") : std::string(1, ch);
    return words;
}

// Already roff, so it is emitted as is and never escaped. The key paragraphs follow right after
// its last line.
constexpr const char* kHead = R"(.TH VCONFIG.INI 5 "December 2026" "VelaArchive 3.00" "File Formats"
.nh
.SH NAME
vconfig.ini \- the settings of VelaArchive
.SH SYNOPSIS
.I /var/lib/varchive/vconfig.ini
.SH DESCRIPTION
.I vconfig.ini
holds the settings of the backup service
.BR VelaArchive (8).
The console
.BR VSetup (1)
and
.BR varchive\-config (8)
read and write it. It lies in the installation folder,
.I /var/lib/varchive
unless the environment variable
.B VARCHIVE_HOME
names another folder.
.PP
Lines
.RI [ Section ]
open sections, and lines
.IR Key = Value
hold values. Names match without regard to letter case; blanks around names and values
are dropped, and so is one pair of matching quotes around a value. Only the first section
of a name counts, and in it only the first key of a name. Blank lines and lines that start
with
.B ;
are skipped; LF and CR LF line ends are both read, and every write keeps the file's own.
A value is read up to 2047 characters.
.PP
A missing key takes its default
.RB ( "varchive\-config unset"
removes a key). A value that is not of its key's type is not used
.RB ( "varchive\-config get"
exits 1 for it).
.PP
Every write replaces the file at once (a new file renamed over it, under a lock that the
writers of all the programs share), keeps its owner and mode, and follows a symbolic link;
a file marked read\-only is not written. The programs take other users' rights from the
file and the installation folder: the stored passwords are only scrambled, not encrypted.
.PP
Most keys are set by the administrator, with
.B VSetup
or
.BR "varchive\-config set" .
The keys marked
.I state
are the programs' own: the runs' results, counters, and the console's buttons. The
programs overwrite them; they are not meant to be set by hand.
.SS Values
.TP
.B text
Any text on one line.
.TP
.B number
A whole number (decimal, or hexadecimal after 0x). Where a key gives a range,
.B varchive\-config set
refuses a number outside it.
.TP
.B switch
1 on, 0 off
.RB ( "varchive\-config set"
also takes yes, no, on, off, true and false).
.TP
.B time
A time of day, H:mm:ss (H:mm is read too).
.TP
.B date and time
dd.MM.yyyy H:mm:ss, in local time.
.TP
.B scrambled text
Text stored scrambled.
.B VSetup
and
.B varchive\-config
read and write it in clear;
.B varchive\-config list
shows no password.
.TP
.B one of
A word of the list, in any letter case;
.B varchive\-config set
stores it as the list spells it and refuses any other.
.SH KEYS
Each key with its value, its default (what the programs take when it is missing), and what
it does.
)";

// Appended after the last key's paragraph, also without escaping.
constexpr const char* kTail = R"(.SH EXIT STATUS
This page describes a file. Of the programs that use it,
.B varchive\-config
exits 0 when done, 1 when a key is missing or the file cannot be read or written, and 2 on
bad usage or a value its key refuses (a number outside the range above, a word not among
the key's words); see
.BR varchive\-config (8)
and, for the service's commands,
.BR VelaArchive (8).
.SH FILES
.TP
.I /var/lib/varchive/vconfig.ini
The settings.
.TP
.I /var/lib/varchive/vconfig.ini.lock
The lock the writers take in turn.
.SH EXAMPLES
A small installation: one database, a run at 2:00, three generations, archives.
.PP
.nf
[General]
ClientName=Clinic
Time1=2:00:00
ArchiveCount=3
[Datas]
DataPath01=/srv/firebird/DATA.FDB
DbCount=1
BackupPath=/srv/backup
[ZIP]
Active=1
.fi
.PP
Settings from a shell; a password comes from standard input, so that the process list never
shows it:
.PP
.nf
varchive\-config set General Time1 2:00
varchive\-config set Datas DataPath01 /srv/firebird/DATA.FDB
printf '%s\en' "$PW" | varchive\-config set Firebird Password \-
varchive\-config list
.fi
.SH SEE ALSO
.BR VelaArchive (8),
.BR varchive\-config (8),
.BR VSetup (1)
)";

}  // namespace

// Roff reads a line that begins with '.' or '\'' as a request, so such a line gets the zero-width
// escape \& in front. A backslash becomes \e, which prints a backslash, and '-' becomes \-, a
// minus sign rather than a hyphen. Example: "E:\NB" becomes "E:\eNB".
std::string RoffText(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char ch : text) {
        if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\') {
            out += "\\e";
        } else if (ch == '-') {
            out += "\\-";
        } else {
            out += ch;
        }
        // Only a newline starts a new line. The flag starts true, so the text's own first
        // character is treated as a line start too.
        line_start = ch == '\n';
    }
    return out;
}

// Examples: ServerPort gives "number from 0 to 65535, default 0", LastRunSeconds (0 to kMost)
// gives "number of at least 0, default 0, state", and Mailsender/TLS gives "one of none, starttls,
// tls, default none". An integer key left at both default bounds gets no range phrase.
std::string KeySummary(const ConfigKey& key) {
    std::string summary = key.choices.empty() ? TypeName(key.type) : "one of " + Words(key.choices);
    if (key.type == ValueType::kInteger) {
        constexpr int kLeast = std::numeric_limits<int>::min();
        constexpr int kMost = std::numeric_limits<int>::max();
        if (key.min != kLeast && key.max != kMost) {
            summary += " from " + std::to_string(key.min) + " to " + std::to_string(key.max);
        } else if (key.min != kLeast) {
            summary += " of at least " + std::to_string(key.min);
        } else if (key.max != kMost) {
            summary += " of at most " + std::to_string(key.max);
        }
    }
    const std::string fallback = DefaultValue(key);
    summary += fallback.empty() ? ", default empty" : ", default " + fallback;
    if (key.writer == KeyWriter::kState) summary += ", state";
    return summary;
}

std::string ConfigManualPage() {
    std::string page = kHead;
    // section starts empty, so the first key always opens a heading.
    std::string_view section;
    for (const ConfigKey& key : AllConfigKeys()) {
        // Sections are compared by their exact table spelling, so a heading is written each time
        // the section changes; this relies on the table keeping each section's keys together.
        if (key.section != section) {
            section = key.section;
            page += ".SS [" + RoffText(section) + "]\n";
        }
        page += ".TP\n.B " + RoffText(key.key) + "\n";
        // The quotes make .I take the whole summary, spaces included, as one argument.
        page += ".I \"" + RoffText(KeySummary(key)) + "\"\n.br\n";
        page += RoffText(key.meaning) + "\n";
    }
    return page + kTail;
}

}  // namespace va
