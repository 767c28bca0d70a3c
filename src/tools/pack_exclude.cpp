#include "tools/pack_exclude.h"

#include <optional>
#include <utility>

namespace ombrelune::pack {

namespace {

struct Token {
    enum Kind { Literal, AnyOne, Star, DoubleStar, Class } kind = Literal;
    char literal = 0;
    std::string members;  // for a class: single characters, and ranges as "a-z" triples
    bool negated = false;

    static Token of(Kind kind, char literal = 0) {
        Token token;
        token.kind = kind;
        token.literal = literal;
        return token;
    }

    // Whether the token, one character wide, takes `c`.
    bool takes(char c) const {
        switch (kind) {
            case Literal:
                return c == literal;
            case AnyOne:
                return c != '/';
            case Class: {
                if (c == '/')
                    return false;
                bool found = false;
                for (std::size_t i = 0; i < members.size() && !found; ++i) {
                    if (i + 2 < members.size() && members[i + 1] == '-') {
                        found = members[i] <= c && c <= members[i + 2];
                        i += 2;
                    } else {
                        found = members[i] == c;
                    }
                }
                return found != negated;
            }
            default:
                return false;
        }
    }
};

// The pattern as tokens, or nothing when a "[" is not closed.
std::optional<std::vector<Token>> tokens_of(std::string_view pattern) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            const bool twice = i + 1 < pattern.size() && pattern[i + 1] == '*';
            tokens.push_back(Token::of(twice ? Token::DoubleStar : Token::Star));
            // Any more stars in the same run add nothing.
            while (i + 1 < pattern.size() && pattern[i + 1] == '*')
                ++i;
        } else if (c == '?') {
            tokens.push_back(Token::of(Token::AnyOne));
        } else if (c == '[') {
            Token token = Token::of(Token::Class);
            std::size_t at = i + 1;
            if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
                token.negated = true;
                ++at;
            }
            // A "]" right at the start is one of the members, not the end.
            const std::size_t close = pattern.find(']', at + 1);
            if (at >= pattern.size() || close == std::string_view::npos)
                return std::nullopt;
            token.members = std::string(pattern.substr(at, close - at));
            tokens.push_back(std::move(token));
            i = close;
        } else {
            tokens.push_back(Token::of(Token::Literal, c));
        }
    }
    return tokens;
}

bool tokens_match(const std::vector<Token>& tokens, std::string_view text) {
    // matched[j]: whether the tokens so far match the first j characters of the text.
    std::vector<char> matched(text.size() + 1, 0);
    matched[0] = 1;
    for (const Token& token : tokens) {
        std::vector<char> next(text.size() + 1, 0);
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (token.kind == Token::Star || token.kind == Token::DoubleStar) {
                // Stay, or take one more character (a single star stops at "/").
                next[j] = matched[j] || (j > 0 && next[j - 1] &&
                                         (token.kind == Token::DoubleStar || text[j - 1] != '/'));
            } else {
                next[j] = j > 0 && matched[j - 1] && token.takes(text[j - 1]);
            }
        }
        matched = std::move(next);
    }
    return matched[text.size()] != 0;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
    const auto tokens = tokens_of(pattern);
    return tokens && tokens_match(*tokens, text);
}

Result<void> ExcludeList::add(std::string_view pattern) {
    if (pattern.starts_with('/'))
        pattern.remove_prefix(1);
    if (pattern.ends_with('/'))
        pattern.remove_suffix(1);
    if (pattern.empty())
        return fail("an empty pattern would leave out nothing");
    if (!tokens_of(pattern))
        return fail("\"" + std::string(pattern) + "\": a \"[\" is not closed with \"]\"");
    m_patterns.push_back({std::string(pattern), pattern.find('/') != std::string_view::npos});
    return {};
}

std::vector<std::string> ExcludeList::add_ignore_file(std::string_view text) {
    std::vector<std::string> faults;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty() || line.starts_with('#'))
            continue;
        if (auto added = add(line); !added)
            faults.push_back("line " + std::to_string(number) + ": " + added.error().message());
    }
    return faults;
}

bool ExcludeList::excludes(std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const Pattern& pattern : m_patterns) {
        if (glob_matches(pattern.glob, pattern.whole_path ? path : name))
            return true;
    }
    return false;
}

}  // namespace ombrelune::pack
