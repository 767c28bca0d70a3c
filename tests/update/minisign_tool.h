#pragma once

// Keys and signatures made by the real minisign program, for tests of the update's signature
// check. The keys are generated once per test program in a private temporary folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrelune::update::testing {

struct SignOptions {
    int key = 0;                    // 0: the main test key, 1: another key
    bool legacy = false;            // "Ed" (minisign -l) instead of the prehashed "ED"
    std::string trusted_comment{};  // empty: minisign's default (timestamp and file name)
};

class MinisignTool {
  public:
    // The shared instance; aborts the test program when minisign cannot make the keys.
    static MinisignTool& get();

    // The public key file of key 0 or 1: the two-line text, and its base64 (the compiled-in form).
    std::string public_key_text(int key = 0) const;
    std::string public_key_base64(int key = 0) const;

    // The minisign signature file for `data`, and its base64 (the feed's `signature` form).
    std::string sign(std::string_view data, const SignOptions& options = {}) const;
    std::string sign_base64(std::string_view data, const SignOptions& options = {}) const;

    ~MinisignTool();

  private:
    MinisignTool();
    std::filesystem::path m_folder;
};

}  // namespace ombrelune::update::testing
