/*
 * Reads a .env file and adds its variables to the process environment, leaving values already
 * there in place if they are valid UTF-8. load finds the file, has parse run a Parser over its
 * text, decides key by key what to set and hands the result to the platform in one call. The
 * parser moves through the text once, and signals a bad entry by throwing the reason as a
 * std::string, which run catches. Entries before the bad one are still set. load writes no log
 * records itself; its report is for log_report.
 */
#include "dotenv.hpp"

#include <cstdlib>
#include <unordered_map>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace quorvel::dotenv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorvel_lib::dotenv";

// Holds only a view, so the text must outlive the parser. The position never goes back, so one
// object serves one run.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    ParseResult run() {
        ParseResult out;
        while (!eof()) {
            std::size_t line = line_;
            try {
                auto kv = entry();
                if (kv) {
                    // Has to copy the pair before the next line moves it away. vars_ keeps the
                    // latest value for substitution, while out.vars keeps every assignment in file
                    // order, duplicates included.
                    vars_.insert_or_assign(kv->first, kv->second);
                    out.vars.push_back(std::move(*kv));
                }
            } catch (const std::string& why) {
                out.error = why;
                out.error_line = line;
                break;
            }
        }
        return out;
    }

private:
    bool eof() const { return i_ >= s_.size(); }
    // Every byte is looked at through these two, so a NUL stops the parse wherever it stands.
    char peek() const { return checked(s_[i_]); }
    // Counts lines, so any step that may pass a newline must go through here; a bare ++i_ is for
    // characters known to be something else. Neither this nor peek tests for the end of the text,
    // so callers check eof first.
    char get() {
        char c = checked(s_[i_++]);
        if (c == '\n') ++line_;
        return c;
    }
    static char checked(char c) {
        if (c == '\0') throw std::string("NUL byte");
        return c;
    }
    void skip_blanks() {
        while (!eof() && (peek() == ' ' || peek() == '\t')) ++i_;
    }
    void skip_line() {
        while (!eof() && peek() != '\n') ++i_;
        if (!eof()) get();
    }
    // After a value: only blanks, a comment, then the end of the line.
    void end_of_line() {
        // `A="x" # note` passes, while `A="x"y` is an error.
        skip_blanks();
        if (!eof() && peek() == '\r') ++i_;
        if (eof()) return;
        if (peek() == '#') { skip_line(); return; }
        if (peek() == '\n') { get(); return; }
        throw std::string("unexpected character after value");
    }

    // The file's latest value of `name`, else the environment's.
    std::optional<std::string> lookup(const std::string& name) const {
        // The file comes first here, although load lets the environment win: with A=5 in the
        // environment, the lines A=1 and B=$A give B the value 1 while A stays 5.
        if (auto it = vars_.find(name); it != vars_.end()) return it->second;
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    }

    // $NAME or ${NAME}; the '$' is already consumed.
    std::string substitute() {
        std::string name;
        if (!eof() && peek() == '{') {
            ++i_;
            while (!eof() && peek() != '}') name.push_back(get());
            if (eof()) throw std::string("unterminated ${");
            ++i_;
        } else {
            while (!eof() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) name.push_back(get());
            // A '$' that no name follows stands for itself, as in `a$-b`. Digits count as a name,
            // so `$5` is looked up.
            if (name.empty()) return "$";
        }
        // An unknown name becomes empty text, not an error.
        return lookup(name).value_or("");
    }

    // Reads one assignment, or returns nothing for a blank or comment line. Each call consumes at
    // least one character or throws, which is what ends the loop in run.
    std::optional<std::pair<std::string, std::string>> entry() {
        skip_blanks();
        if (eof()) return std::nullopt;
        if (peek() == '\r' || peek() == '\n') { skip_line(); return std::nullopt; }
        if (peek() == '#') { skip_line(); return std::nullopt; }
        // Only the word with a space right after it is dropped: `export A=1` sets A, while
        // `export=1` sets a key called export.
        if (s_.substr(i_, 7) == "export ") { i_ += 7; skip_blanks(); }
        // The cast to unsigned char below is needed because std::isalnum is undefined for negative
        // values, which non-ASCII bytes have where char is signed.
        std::string key;
        while (!eof() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '.')) key.push_back(get());
        if (key.empty()) throw std::string("invalid key");
        skip_blanks();
        if (eof() || peek() != '=') throw std::string("expected '=' after key " + key);
        ++i_;
        skip_blanks();
        // Single quotes take everything literally, double quotes know escapes and '$', and both
        // may span lines. An unquoted value ends at the newline or at a comment.
        std::string value;
        if (!eof() && peek() == '\'') {
            ++i_;
            while (!eof() && peek() != '\'') value.push_back(get());
            if (eof()) throw std::string("unterminated single quote");
            ++i_;
            end_of_line();
        } else if (!eof() && peek() == '"') {
            ++i_;
            for (;;) {
                if (eof()) throw std::string("unterminated double quote");
                char c = get();
                if (c == '"') break;
                if (c == '\\') {
                    if (eof()) throw std::string("unterminated double quote");
                    char e = get();
                    switch (e) {
                        case 'n': value.push_back('\n'); break;
                        case 'r': value.push_back('\r'); break;
                        case 't': value.push_back('\t'); break;
                        case '\\': case '"': case '$': case '\'': value.push_back(e); break;
                        default: throw std::string("invalid escape");
                    }
                } else if (c == '$') {
                    value += substitute();
                } else {
                    value.push_back(c);
                }
            }
            end_of_line();
        } else {
            while (!eof() && peek() != '\n') {
                char c = peek();
                // A '#' opens a comment only at the start or after a blank: `a#b` is kept whole,
                // while `a #b` gives "a".
                if (c == '#' && (value.empty() || value.back() == ' ' || value.back() == '\t')) break;
                if (c == '\'' || c == '"') throw std::string("unexpected quote in unquoted value");
                ++i_;
                if (c == '\\') {
                    if (eof() || peek() == '\n') throw std::string("dangling escape");
                    // The character after the backslash stands for itself, so `\n` gives the
                    // letter n here, unlike in double quotes.
                    value.push_back(get());
                } else if (c == '$') {
                    value += substitute();
                } else {
                    value.push_back(c);
                }
            }
            value = std::string(text::trim(value));
            // Drops the comment, if the loop stopped at one, and takes the newline so that the
            // next entry starts on a fresh line.
            skip_line();
        }
        return std::make_pair(std::move(key), std::move(value));
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::unordered_map<std::string, std::string> vars_;  // latest value of each key so far
};

}  // namespace

ParseResult parse(std::string_view content) {
    // Skips a UTF-8 byte order mark, whose bytes would otherwise be read as the start of the first
    // key.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    return Parser(content).run();
}

Loaded load(const fs::path& start_folder) {
    auto search = platform::find_trusted_file(start_folder, ".env", kMaxBytes);
    // Starts out as a failure that already carries the passed-over files, so the early return
    // below still reports them.
    Loaded out{fail(".env not found"), {std::move(search.passed_over), std::nullopt}};
    if (!search.found) return out;
    auto parsed = parse(search.found->content);
    // Each line is judged as if the lines before it were already set; then all are set in one
    // step, since setting them one by one takes time of order n² in their number.
    std::vector<std::pair<std::string, std::string>> set;
    std::unordered_map<std::string, std::size_t> set_at;  // key -> its place in `set`
    for (auto& [k, v] : parsed.vars) {
        const auto it = set_at.find(k);
        // A value waiting in `set` counts as current, so the first of two duplicates wins: with A
        // unset, A=1 and then A=2 sets 1. A current value that is not valid UTF-8 counts as unset
        // and is replaced.
        const char* cur = it != set_at.end() ? set[it->second].second.c_str() : std::getenv(k.c_str());
        if (cur && text::is_valid_utf8(cur)) continue;  // the environment wins
        if (it != set_at.end()) {
            set[it->second].second = std::move(v);
        } else {
            // Must come before the push: the size is the index the new pair will get, and the key
            // is moved away on the next line.
            set_at.emplace(k, set.size());
            set.emplace_back(std::move(k), std::move(v));
        }
    }
    // Runs after a parse error too, so a failure in out.file does not mean that the environment is
    // unchanged.
    platform::set_environment(set);
    if (parsed.error) {
        out.file = fail("line " + std::to_string(parsed.error_line) + ": " + *parsed.error);
        out.report.stopped = Stopped{search.found->path, parsed.error_line, *parsed.error};
    } else {
        out.file = search.found->path;
    }
    return out;
}

// The folder is the working directory at the time of the call.
Loaded load_from_cwd() { return load("."); }

void log_report(const Report& report) {
    for (const auto& s : report.skipped) log::warn(kTarget, "skipped {}: {}", s.path.string(), s.reason);
    if (const auto& s = report.stopped)
        log::warn(kTarget, "stopped loading {} at line {}: {}", s->path.string(), s->line, s->why);
}

}  // namespace quorvel::dotenv
