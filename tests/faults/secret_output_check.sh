#!/usr/bin/env bash
# No output call of the program prints a variable that holds a secret.
#
#   secret_output_check.sh [--self-test] [FILE...]
#
# Looks at the sources of secrets/, card/, keys/, ops/, ui/, sim/ and cli/ (or the FILEs
# given), statement by statement (comments and string literals taken out, statements joined
# across lines), for statements that send something out:
#   printf and its family, puts, fwrite, write, perror, syslog, the iostreams, qDebug and its
#   family, the trace callbacks, and what the user sees: message boxes, the status line, a
#   control's text, a window title, the clipboard.
# and fails when such a statement names a secret:
#   - a variable, parameter, member or function declared with the type SecretBytes or
#     SecretView (in the same file, or in any header: members);
#   - a name made of words one of which is pin, password, passwd, secret, credential or
#     cryptogram (newPin, adminPassword, credential), or adminKey, unless it is a type, a
#     function, an enumerator or a constant by the project's naming (an upper-case first
#     letter, kName, NAME).
#
# What it cannot see, and so does not promise: a secret that reaches an output call under
# another name (copied into `text`, or a command buffer that carries a PIN, which the trace
# hooks are given by design and mask themselves); output through a function that takes the
# secret and prints it inside; macros. It checks the names at the output calls and nothing
# more: what it reports is an output call that names a secret, and on the code as it stands
# it reports nothing.
#
# --self-test runs it on a sample of bad and good statements first and fails when it does not
# tell them apart.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

# Prints each offending statement; the status tells whether there was one. One awk program
# reads the files twice: first for the names declared with a secret type, then statement by
# statement.
check() {
    awk '
    BEGIN {
        split("pin pins password passwords passwd secret secrets credential credentials cryptogram", w, " ")
        for (i in w) word[w[i]] = 1
        sinks = "(^|[^A-Za-z0-9_])(printf|fprintf|vfprintf|dprintf|puts|fputs|fwrite|perror|syslog|snprintf|sprintf|write|Trace|trace_|CardTrace)[ \t]*[(]"
        sinks = sinks "|std::(cout|cerr|clog)|(^|[^A-Za-z0-9_])q(Debug|Info|Warning|Critical|Fatal)([^A-Za-z0-9_]|$)"
        sinks = sinks "|(^|[^A-Za-z0-9_])(ShowBox|SetStatusText|SetControlText|setText|setPlainText|setWindowTitle|setToolTip|QMessageBox)([^A-Za-z0-9_]|$)"
        decl = "(SecretBytes|SecretView)[ \t]*(const[ \t]*)?[&*]*[ \t]*[A-Za-z_][A-Za-z0-9_]*"
        found = 0
    }
    # A name by the words it is made of: newPin -> new pin, admin_password -> admin password.
    function secretName(name,    spaced, parts, k, m) {
        if (name !~ /^[a-z]/) return 0  # types, functions, enumerators
        if (name ~ /^k[A-Z]/) return 0  # constants
        if (name == "adminKey") return 1
        spaced = name
        gsub(/[A-Z]/, " &", spaced)
        gsub(/_/, " ", spaced)
        m = split(tolower(spaced), parts, " ")
        for (k = 1; k <= m; k++) if (parts[k] in word) return 1
        return 0
    }
    function check(where, text,    rest, name) {
        if (text !~ sinks) return
        rest = text
        while (match(rest, /[A-Za-z_][A-Za-z0-9_]*/)) {
            name = substr(rest, RSTART, RLENGTH)
            rest = substr(rest, RSTART + RLENGTH)
            if (((FILENAME, name) in typed) || (name in member) || secretName(name)) {
                printf "%s: prints \047%s\047:%s\n", where, name, text
                found = 1
                return
            }
        }
    }
    # Pass 1: names declared with a secret type; in a header, members (declaration ends).
    pass == 1 {
        line = $0
        while (match(line, decl)) {
            d = substr(line, RSTART, RLENGTH)
            after = substr(line, RSTART + RLENGTH)
            line = after
            name = d
            sub(/.*[^A-Za-z0-9_]/, "", name)
            if (name == "const" || name == "operator") continue
            typed[FILENAME, name] = 1
            if (FILENAME ~ /\.h$/ && after ~ /^[ \t]*[;={]/) member[name] = 1
        }
        next
    }
    # Pass 2: statements, comments and string literals out, joined across lines.
    FNR == 1 { inComment = 0; stmt = ""; start = 0; depth = 0 }
    {
        line = $0; out = ""; i = 1; n = length(line)
        while (i <= n) {
            c = substr(line, i, 1); two = substr(line, i, 2)
            if (inComment) {
                if (two == "*/") { inComment = 0; i += 2 } else i++
                continue
            }
            if (two == "//") break
            if (two == "/*") { inComment = 1; i += 2; continue }
            if (c == "\"" || c == "\047") {
                q = c; i++
                while (i <= n) {
                    d = substr(line, i, 1)
                    if (d == "\\") { i += 2; continue }
                    i++
                    if (d == q) break
                }
                out = out " \"\" "
                continue
            }
            if (c == "(") depth++
            if (c == ")" && depth > 0) depth--
            # Braces inside parentheses are initialisers, not blocks.
            if ((c == ";" || c == "{" || c == "}") && depth == 0) {
                stmt = stmt " " out; out = ""
                check(FILENAME ":" start, stmt)
                stmt = ""; start = 0; i++
                continue
            }
            if (start == 0 && c !~ /[ \t]/) start = FNR
            out = out c; i++
        }
        stmt = stmt " " out
    }
    END { exit found ? 0 : 1 }
    ' pass=1 "$@" pass=2 "$@"
}

self_test() {
    local sample
    sample=$(mktemp -d)
    trap 'rm -rf "$sample"' RETURN
    cat >"$sample/bad.cpp" <<'EOF'
void A(SecretView currentPin) { std::fprintf(stderr, "%zu\n", currentPin.size()); }
void B(const SecretBytes& typed) {
    qDebug() << "typed:"
             << typed.view().size();
}
void C(const std::string& adminPassword) { std::cout << adminPassword; }
void D(Options options) { printf("%s", options.pin->c_str()); }
void E() { SecretBytes s; ui::ShowBox(nullptr, {QString::fromLatin1(reinterpret_cast<const char*>(s.data()))}); }
EOF
    cat >"$sample/good.cpp" <<'EOF'
void F(SecretView currentPin) { std::fprintf(stderr, "PIN of %d bytes refused\n", 8); }  // currentPin
void G() { std::printf("ПИН: \"pin\" %s\n", TokenResultText(TokenStatus::PinBlocked).c_str()); }
void H() { std::fprintf(stderr, "%d\n", PIN_UNBLOCK | kUserPinReference); /* password */ }
void I(const std::string& mapping) { std::puts(mapping.c_str()); }
EOF
    local bad good
    bad=$(check "$sample/bad.cpp" | wc -l || true)
    good=$(check "$sample/good.cpp" | wc -l || true)
    if [ "$bad" -ne 5 ] || [ "$good" -ne 0 ]; then
        echo "secret_output_check: self-test failed: $bad of 5 bad statements found," \
            "$good good ones taken for bad" >&2
        check "$sample/bad.cpp" "$sample/good.cpp" >&2 || true
        return 1
    fi
    echo "secret_output_check: self-test passed (5 of 5 bad statements found, no good one)"
}

if [ "${1:-}" = --self-test ]; then
    self_test
    shift
fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
    cd "$top"
    mapfile -t files < <(find secrets card keys ops ui sim cli \( -name '*.cpp' -o -name '*.h' \) \
        ! -name '*_test.cpp' 2>/dev/null | sort)
fi
if check "${files[@]}"; then
    echo "secret_output_check: these output calls name a secret" >&2
    exit 1
fi
echo "secret_output_check: ${#files[@]} files, no output call names a secret"
