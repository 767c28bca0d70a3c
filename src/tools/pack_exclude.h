#pragma once

// What ombrelune-pack leaves out of a manifest: the --exclude patterns of its command line and
// those of the build folder's ignore file, shell-style globs matched against listed paths.
//
//   *        any run of characters but "/"
//   **       any run of characters, "/" included
//   ?        one character but "/"
//   [abc]    one of the characters listed; [a-z] a range; [!abc] or [^abc] none of them
//
// A pattern without "/" is matched against the name of each file and folder, at any depth
// (".*" leaves out every dot file and dot folder, "*.map" every source map); a pattern with "/"
// is matched against the whole path from the top of the build folder ("src/*.ts", "data/live").
// One leading and one trailing "/" are dropped first. Nothing in a left-out folder is listed.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrelune::pack {

// The ignore file: one pattern a line, in the build folder itself; always left out itself.
inline constexpr std::string_view kIgnoreFileName = ".ombreluneignore";

// Whether `text` matches the glob `pattern` (the syntax above, every character else literal).
// Any thread.
bool glob_matches(std::string_view pattern, std::string_view text);

class ExcludeList {
  public:
    // Adds `pattern`; fails, naming the fault, for an empty pattern or an unclosed "[".
    Result<void> add(std::string_view pattern);

    // Adds the patterns of an ignore file's `text`: one a line; blank lines, lines beginning
    // with "#" and spaces at a line's end are passed over. Gives a text for each bad line, as
    // "line N: ...".
    std::vector<std::string> add_ignore_file(std::string_view text);

    // Whether the file or folder at the listed path `path` is left out. The walk asks for each
    // folder before it enters it, so what lies in a left-out folder is left out too.
    bool excludes(std::string_view path) const;

  private:
    struct Pattern {
        std::string glob;
        bool whole_path = false;  // it holds "/": matched against the whole path
    };
    std::vector<Pattern> m_patterns;
};

}  // namespace ombrelune::pack
