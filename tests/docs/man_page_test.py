#!/usr/bin/env python3
"""The manual page, the bash completion and the change log agree with the qba that was built.

- mandoc -Tlint finds nothing of level warning or worse in the manual page;
- the commands are the same in `qba --help` and in the page's COMMANDS subsections;
- the options in the tagged paragraphs of OPTIONS are exactly those of `qba --help`, the ones under
  each command's subsection exactly those of `qba COMMAND --help` (less the ones OPTIONS has), and
  every option the page names anywhere exists;
- the completion offers the same commands and, after each command, the same options;
- every option that the Windows zip's README.txt names exists;
- `qba --version`, the page's header and the change log's newest release name the build's version.

Usage: man_page_test.py QBA MAN_PAGE COMPLETION CHANGELOG WINDOWS_README VERSION
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--?[A-Za-z0-9][\w-]*")
# Other programs that the page shows with their own options ("fusermount3 -u"); those options are
# theirs, not qba's.
OTHER_PROGRAM = re.compile(r"\b(fusermount3|grep|umount)((?:\s+--?[A-Za-z0-9][\w-]*)+)")

failures = []


def fail(text):
    failures.append(text)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30)


def help_text(qba, *words):
    result = run(qba, *words, "--help")
    if result.returncode != 0:
        fail(f"qba {' '.join(words)} --help: exit {result.returncode}")
    return result.stdout


def options_section(help_output):
    """The options that a --help lists in its Options section (descriptions and examples elsewhere
    may name the options of other commands)."""
    found, inside = set(), False
    for line in help_output.splitlines():
        if re.match(r"^\S.*:$", line):
            inside = line == "Options:"
            continue
        if inside:
            found.update(OPTION.findall(line))
    return found


def roff_to_text(line):
    line = re.sub(r"\\f(\[[^]]*\]|.)", "", line)
    line = line.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return line


def read_man_page(path):
    """The options of each tagged paragraph, by place: "" for OPTIONS, the name for a command."""
    tags = {}
    mentioned = set()
    section = subsection = None
    lines = open(path, encoding="utf-8").read().splitlines()
    for number, line in enumerate(lines):
        if line.startswith('.\\"'):
            continue
        # A request's name is not text; its arguments and every text line are.
        text = line.partition(" ")[2] if line.startswith(".") else line
        mentioned.update(OPTION.findall(OTHER_PROGRAM.sub(r"\1", roff_to_text(text))))
        if line.startswith(".SH "):
            section, subsection = line[4:].strip().strip('"'), None
            if section == "OPTIONS":
                tags.setdefault("", set())
        elif line.startswith(".SS ") and section == "COMMANDS":
            words = line[4:].strip().strip('"').split()
            if len(words) != 2 or words[0] != "qba":
                fail(f"{path}:{number + 1}: a command's subsection is named \"qba NAME\": {line}")
                continue
            subsection = words[1]
            tags.setdefault(subsection, set())
        elif line.startswith(".TP") and number + 1 < len(lines):
            tag = roff_to_text(lines[number + 1])
            place = "" if section == "OPTIONS" else subsection if section == "COMMANDS" else None
            if place is not None:
                tags[place].update(OPTION.findall(tag))
    return tags, mentioned


def completion(script, *words):
    """What the completion offers for the words typed so far (the last one being completed)."""
    words_text = " ".join(f"'{w}'" for w in ("qba",) + words)
    program = (f'source "{script}"; COMP_WORDS=({words_text}); COMP_CWORD={len(words)}; _qba; '
               'printf "%s\\n" "${COMPREPLY[@]}"')
    result = run("bash", "-c", program)
    if result.returncode != 0:
        fail(f"completion of {words}: bash exit {result.returncode}: {result.stderr.strip()}")
    return set(filter(None, result.stdout.splitlines()))


def compare(what, found, wanted):
    if found - wanted:
        fail(f"{what}: has {sorted(found - wanted)}, which qba --help does not")
    if wanted - found:
        fail(f"{what}: lacks {sorted(wanted - found)}, which qba --help has")


def main():
    qba, man_page, script, changelog, windows_readme, version = sys.argv[1:7]

    lint = run("mandoc", "-Tlint", "-Wwarning", man_page)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        fail(f"mandoc -Tlint:\n{lint.stdout}{lint.stderr}")

    top = help_text(qba)
    commands = []
    for line in top.splitlines():
        match = re.match(r"\s+([a-z][a-z0-9-]*)\b", line)
        if match and match.group(1) not in commands:
            word = match.group(1)
            result = run(qba, word, "--help")
            if result.returncode == 0 and result.stdout != top:
                commands.append(word)
    if not commands:
        fail("qba --help names no command")
    help_options = {"": options_section(top)}
    for command in commands:
        help_options[command] = options_section(help_text(qba, command))

    tags, mentioned = read_man_page(man_page)
    compare("the manual page's commands", set(tags) - {""}, set(commands))
    compare("the manual page's OPTIONS", tags.get("", set()), help_options[""])
    for command in commands:
        own = help_options[command] - tags.get("", set())
        compare(f"the manual page's options of {command}", tags.get(command, set()), own)
    every_option = set().union(*help_options.values())
    if mentioned - every_option:
        fail(f"the manual page names {sorted(mentioned - every_option)}, which qba does not have")

    # The README's section on qba: from its title ("qba, ...", underlined) to the next title.
    lines = open(windows_readme, encoding="utf-8").read().splitlines()
    titles = [i - 1 for i, line in enumerate(lines) if i > 0 and re.fullmatch(r"-{3,}|={3,}", line)]
    start = next((t for t in titles if lines[t].startswith("qba")), None)
    if start is None:
        fail(f"{windows_readme} has no section on qba")
    end = next((t for t in titles if start is not None and t > start), len(lines))
    readme_options = set(OPTION.findall("\n".join(lines[start:end] if start is not None else [])))
    if readme_options - every_option:
        fail(f"{windows_readme} names {sorted(readme_options - every_option)}, which qba does not have")

    compare("the completion's commands", completion(script, ""), set(commands))
    compare("the completion's options before a command", completion(script, "-"), help_options[""])
    # --codepage, an option of qba itself, may follow a command too.
    for command in commands:
        offered = help_options[command] | (help_options[""] & {"--codepage"} if command != "help" else set())
        compare(f"the completion's options of {command}", completion(script, command, "-"), offered)

    printed = run(qba, "--version").stdout.strip()
    if printed != f"qba {version}":
        fail(f"qba --version prints '{printed}', the build's version is {version}")
    header = next((line for line in open(man_page, encoding="utf-8") if line.startswith(".TH ")), "")
    if f'"qba {version}"' not in header:
        fail(f"the manual page's header does not name qba {version}: {header.strip()}")
    releases = re.findall(r"^## \[([^]]+)\]", open(changelog, encoding="utf-8").read(), re.M)
    newest = next((r for r in releases if r != "Unreleased"), None)
    if newest != version:
        fail(f"the change log's newest release is {newest}, the build's version is {version}")

    for text in failures:
        print("FAIL:", text)
    if not failures:
        print(f"manual page, completion and change log agree with qba {version}: commands {commands}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
