#include "dotenv.hpp"

#include <cstdlib>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace quorvel::dotenv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorvel_lib::dotenv";

}  // namespace

namespace {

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
                    vars_.push_back(*kv);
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
    char peek() const { return s_[i_]; }
    char get() {
        char c = s_[i_++];
        if (c == '\n') ++line_;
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
        skip_blanks();
        if (!eof() && peek() == '\r') ++i_;
        if (eof()) return;
        if (peek() == '#') { skip_line(); return; }
        if (peek() == '\n') { get(); return; }
        throw std::string("unexpected character after value");
    }

    std::optional<std::string> lookup(const std::string& name) const {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (it->first == name) return it->second;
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
            if (name.empty()) return "$";
        }
        return lookup(name).value_or("");
    }

    std::optional<std::pair<std::string, std::string>> entry() {
        skip_blanks();
        if (eof()) return std::nullopt;
        if (peek() == '\r' || peek() == '\n') { skip_line(); return std::nullopt; }
        if (peek() == '#') { skip_line(); return std::nullopt; }
        if (s_.substr(i_, 7) == "export ") { i_ += 7; skip_blanks(); }
        std::string key;
        while (!eof() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '.')) key.push_back(get());
        if (key.empty()) throw std::string("invalid key");
        skip_blanks();
        if (eof() || peek() != '=') throw std::string("expected '=' after key " + key);
        ++i_;
        skip_blanks();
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
                if (c == '#' && (value.empty() || value.back() == ' ' || value.back() == '\t')) break;
                if (c == '\'' || c == '"') throw std::string("unexpected quote in unquoted value");
                ++i_;
                if (c == '\\') {
                    if (eof() || peek() == '\n') throw std::string("dangling escape");
                    value.push_back(get());
                } else if (c == '$') {
                    value += substitute();
                } else {
                    value.push_back(c);
                }
            }
            value = std::string(text::trim(value));
            skip_line();
        }
        return std::make_pair(std::move(key), std::move(value));
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::vector<std::pair<std::string, std::string>> vars_;
};

}  // namespace

ParseResult parse(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    return Parser(content).run();
}

Loaded load(const fs::path& start_folder) {
    auto search = platform::find_trusted_file(start_folder, ".env");
    Loaded out{fail(".env not found"), std::move(search.passed_over)};
    if (!search.found) return out;
    auto parsed = parse(search.found->content);
    for (auto& [k, v] : parsed.vars) {
        const char* cur = std::getenv(k.c_str());
        if (cur && text::is_valid_utf8(cur)) continue;  // the environment wins
        setenv(k.c_str(), v.c_str(), 1);
    }
    if (parsed.error) out.file = fail("line " + std::to_string(parsed.error_line) + ": " + *parsed.error);
    else out.file = search.found->path;
    return out;
}

Loaded load_from_cwd() { return load("."); }

void log_skipped(const std::vector<Skipped>& skipped) {
    for (const auto& s : skipped) log::warn(kTarget, "skipped {}: {}", s.path.string(), s.reason);
}

}  // namespace quorvel::dotenv
