#!/usr/bin/python3
"""Interactive shells of systems the tests cannot run, played on the session's pseudo-terminal.

sshd runs this script (ForceCommand) in place of the login shell. It puts the terminal into raw
mode and then behaves as the named shell does towards a program typing into it: a banner and a
prompt, every typed character echoed, Enter echoed as CR LF, output lines ending in CR LF, and
the handful of commands and operators the expect shell's marker tests and command frames use:

  cmd         echo (text up to the next operator, blanks kept; %errorlevel% expanded when the
              line is read), dir, cd, exit [n], "cmd /c exit n"; "&", "&&" and "||"; a caret
              outside quotes escapes the character after it.
  powershell  echo / Write-Output with a double-quoted (variables $? and $LASTEXITCODE and the
              empty subexpression $() expanded) or bare word, Get-Location, exit [n]; statements
              separated by ";", empty ones allowed; $? is True or False.
  openvms     WRITE SYS$OUTPUT with a comma-separated list of quoted texts ("" is one quote) and
              symbols ($SEVERITY, $STATUS), SHOW DEFAULT, DIRECTORY, EXIT, LOGOUT; a PIPE line
              (with or without a blank after PIPE) joins commands with "&&" and "||".

Any other command fails the way that shell reports an unknown command. Everything typed is
appended, byte for byte, to the transcript file, so tests can check what was typed.

Usage: fake_shells.py cmd|powershell|openvms TRANSCRIPT
"""

import os
import re
import select
import sys
import termios
import tty

CRLF = "\r\n"


class Terminal:
    def __init__(self, transcript):
        self.transcript = open(transcript, "ab", buffering=0)
        self.pushed = b""
        try:
            # TCSANOW: what was typed before the shell started is kept, as real shells keep it.
            tty.setraw(0, termios.TCSANOW)
        except termios.error:
            pass  # no terminal: still usable through pipes

    def write(self, text):
        data = text.encode("utf-8")
        while data:
            n = os.write(1, data)
            data = data[n:]

    def read_byte(self, timeout=None):
        """One typed byte; b"" at end of input, None when nothing came within the timeout."""
        if self.pushed:
            b, self.pushed = self.pushed, b""
            return b
        if timeout is not None and not select.select([0], [], [], timeout)[0]:
            return None
        return os.read(0, 1)

    def read_line(self):
        """The next typed line without its ending, echoing as typed; None at end of input.

        CR, LF and CR LF each end one line (a terminal turns typed CR into LF while it is still in
        canonical mode, so lines typed before raw mode took effect end in LF).
        """
        line = bytearray()
        while True:
            b = self.read_byte()
            if not b:
                return None if not line else line.decode("utf-8", "replace")
            self.transcript.write(b)
            c = b[0]
            if c in (0x0D, 0x0A):
                if c == 0x0D:
                    # The LF of a CR LF comes in the same write; take it with the line.
                    follow = self.read_byte(0.05)
                    if follow == b"\n":
                        self.transcript.write(follow)
                    elif follow:
                        self.pushed = follow
                self.write(CRLF)
                return line.decode("utf-8", "replace")
            if c == 0x03:
                self.write("^C" + CRLF)
                line.clear()
                return ""
            if c == 0x04 and not line:
                return None
            if c in (0x7F, 0x08):
                if line:
                    line.pop()
                    self.write("\b \b")
                continue
            line.append(c)
            if c < 0x80:
                self.write(chr(c))
            else:
                # Echo a multi-byte character once it is complete.
                try:
                    self.write(line.decode("utf-8")[-1])
                except UnicodeDecodeError:
                    pass


def split_operators(line, operators, quote='"', escape=None):
    """[(operator before, piece)] for a line split at the operators outside quotes.

    With an escape character, it is dropped outside quotes and the character after it is taken
    as it is, never as an operator (cmd's caret).
    """
    parts, current, op, i, quoted = [], "", None, 0, False
    while i < len(line):
        if escape and not quoted and line[i] == escape:
            current += line[i + 1 : i + 2]
            i += 2
            continue
        if line[i] == quote:
            quoted = not quoted
        if not quoted:
            hit = next((o for o in operators if line.startswith(o, i)), None)
            if hit:
                parts.append((op, current))
                op, current = hit, ""
                i += len(hit)
                continue
        current += line[i]
        i += 1
    parts.append((op, current))
    return parts


def run_chain(parts, run):
    """Runs pieces joined by "&&", "||" and "&" left to right; answers the last status (0 = ok)."""
    status, ran = 0, False
    for op, piece in parts:
        if op == "&&" and ran and status != 0:
            continue
        if op == "||" and ran and status == 0:
            continue
        status, ran = run(piece), True
    return status


class Cmd:
    PROMPT = "C:\\Users\\tester>"

    def __init__(self, term):
        self.term = term
        self.errorlevel = 0

    def banner(self):
        self.term.write("Command interpreter [Version 10.0.20348.2340]" + CRLF + CRLF + self.PROMPT)

    def line(self, text):
        # cmd expands %variables% once, when it reads the line.
        text = re.sub("%errorlevel%", str(self.errorlevel), text, flags=re.IGNORECASE)
        if text.strip():
            self.errorlevel = run_chain(split_operators(text, ["&&", "||", "&"], escape="^"), self.command)
            self.term.write(CRLF)
        self.term.write(self.PROMPT)

    def command(self, piece):
        words = piece.strip().split()
        if not words:
            return self.errorlevel
        verb = words[0].lower()
        if verb == "echo":
            rest = piece.lstrip()[4:]
            text = rest[1:] if rest[:1] == " " else rest
            self.term.write((text if rest else "ECHO is on.") + CRLF)
            return 0
        if verb == "dir":
            self.term.write(" Directory of C:\\Users\\tester" + CRLF + CRLF)
            self.term.write("12/27/2025  01:00 AM    <DIR>          ." + CRLF)
            self.term.write("12/27/2025  01:00 AM                 5 notes.txt" + CRLF)
            self.term.write("               1 File(s)              5 bytes" + CRLF)
            return 0
        if verb == "cd" and len(words) == 1:
            self.term.write("C:\\Users\\tester" + CRLF)
            return 0
        if verb == "exit":
            raise SystemExit(int(words[1]) if len(words) > 1 else 0)
        if verb == "cmd" and [w.lower() for w in words[1:3]] == ["/c", "exit"]:
            return int(words[3]) if len(words) > 3 else 0
        self.term.write("'%s' is not recognized as an internal or external command," % words[0] + CRLF)
        self.term.write("operable program or batch file." + CRLF)
        return 9009


class PowerShell:
    PROMPT = "PS C:\\Users\\tester> "

    def __init__(self, term):
        self.term = term
        self.ok = True
        self.last_exit = 0

    def banner(self):
        self.term.write("PowerShell 7.4.1" + CRLF + CRLF + self.PROMPT)

    def line(self, text):
        for _, statement in split_operators(text, [";"]):
            if statement.strip():
                self.ok = self.statement(statement.strip())
        self.term.write(self.PROMPT)

    def expand(self, text):
        text = text.replace("$()", "")  # an empty subexpression
        text = text.replace("$LASTEXITCODE", str(self.last_exit))
        return text.replace("$?", "True" if self.ok else "False")

    def statement(self, statement):
        words = statement.split(None, 1)
        verb = words[0].lower()
        arg = words[1] if len(words) > 1 else ""
        if verb in ("echo", "write-output"):
            if arg.startswith('"') and arg.endswith('"') and len(arg) >= 2:
                self.term.write(self.expand(arg[1:-1]) + CRLF)
            elif arg.startswith("'") and arg.endswith("'") and len(arg) >= 2:
                self.term.write(arg[1:-1] + CRLF)
            else:
                for word in arg.split():
                    self.term.write(word + CRLF)
            return True
        if verb == "get-location":
            self.term.write(CRLF + "Path" + CRLF + "----" + CRLF + "C:\\Users\\tester" + CRLF + CRLF)
            return True
        if verb == "exit":
            raise SystemExit(int(arg) if arg else 0)
        self.term.write(
            "%s: The term '%s' is not recognized as a name of a cmdlet, function, script file, "
            "or executable program." % (words[0], words[0]) + CRLF
        )
        return False


class Dcl:
    PROMPT = "$ "
    SUCCESS, ERROR = 1, 2  # $SEVERITY values

    def __init__(self, term):
        self.term = term
        self.severity = self.SUCCESS

    def banner(self):
        self.term.write(CRLF + " Welcome to OpenVMS x86_64, Version V9.2-2" + CRLF + CRLF + self.PROMPT)

    def line(self, text):
        stripped = text.strip()
        if stripped:
            if stripped[:4].upper() == "PIPE":
                parts = split_operators(stripped[4:].lstrip(), ["&&", "||"])
                status = run_chain(parts, lambda p: 0 if self.command(p) else 1)
                self.severity = self.SUCCESS if status == 0 else self.ERROR
            else:
                self.severity = self.SUCCESS if self.command(stripped) else self.ERROR
        self.term.write(self.PROMPT)

    def warn(self, code, text, culprit):
        self.term.write("%%DCL-W-%s, %s" % (code, text) + CRLF + " \\%s\\" % culprit + CRLF)
        return False

    def value(self, expression):
        """The text of one expression: a quoted text ("" is one quote) or a symbol; None when unknown."""
        expression = expression.strip()
        if expression.startswith('"'):
            if len(expression) < 2 or not expression.endswith('"'):
                return None
            return expression[1:-1].replace('""', '"')
        symbols = {"$SEVERITY": str(self.severity), "$STATUS": "%X00000001" if self.severity == 1 else "%X10000002"}
        return symbols.get(expression.upper())

    def values(self, expressions):
        """WRITE joins the comma-separated expressions of its list."""
        texts = []
        for _, expression in split_operators(expressions, [","]):
            text = self.value(expression)
            if text is None:
                return None, expression.strip()
            texts.append(text)
        return "".join(texts), None

    def command(self, piece):
        text = piece.strip()
        upper = text.upper()
        if upper.startswith("WRITE SYS$OUTPUT"):
            value, unknown = self.values(text[len("WRITE SYS$OUTPUT"):])
            if value is None:
                return self.warn("UNDSYM", "undefined symbol - check validity and spelling", unknown)
            self.term.write(value + CRLF)
            return True
        if upper == "SHOW DEFAULT":
            self.term.write("  SYS$SYSDEVICE:[TESTER]" + CRLF)
            return True
        if upper in ("DIRECTORY", "DIR"):
            self.term.write(CRLF + "Directory SYS$SYSDEVICE:[TESTER]" + CRLF + CRLF)
            self.term.write("LOGIN.COM;1         NOTES.TXT;1" + CRLF + CRLF + "Total of 2 files." + CRLF)
            return True
        if upper in ("EXIT", "LOGOUT", "LOGO"):
            if upper != "EXIT":
                self.term.write("  TESTER       logged out at 27-DEC-2025 01:00:00.00" + CRLF)
            raise SystemExit(0)
        verb = upper.split()[0] if upper else ""
        return self.warn("IVVERB", "unrecognized command verb - check validity and spelling", verb)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("cmd", "powershell", "openvms"):
        sys.stderr.write(__doc__)
        return 2
    term = Terminal(sys.argv[2])
    shell = {"cmd": Cmd, "powershell": PowerShell, "openvms": Dcl}[sys.argv[1]](term)
    shell.banner()
    while True:
        line = term.read_line()
        if line is None:
            return 0
        shell.line(line)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SystemExit as end:
        os._exit(end.code if isinstance(end.code, int) else 0)
    except OSError:
        os._exit(0)  # the channel went away
