#include "minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "lib/update/minisign.h"

extern char** environ;

namespace ombrelune::update::testing {

namespace {

[[noreturn]] void die(const std::string& why) {
    std::cerr << "minisign fixture: " << why << '\n';
    std::abort();
}

// Runs minisign with `arguments`, without a shell, its input and output on /dev/null.
void run_minisign(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = "minisign";
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        die("cannot start minisign (is the Debian package installed?)");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("minisign failed");
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    // Binary mode keeps line feeds as they are on Windows; otherwise the signed bytes would differ
    // from `data`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        die("cannot write " + path.string());
}

}  // namespace

MinisignTool& MinisignTool::get() {
    static MinisignTool tool;
    return tool;
}

MinisignTool::MinisignTool() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrelune-minisign-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr)
        die("cannot make a temporary folder");
    m_folder = pattern;
    for (int key = 0; key < 2; ++key) {
        std::string name = "key" + std::to_string(key);
        // -W: no password, so that signing needs no prompt.
        run_minisign({"-G", "-W", "-p", (m_folder / (name + ".pub")).string(), "-s",
                      (m_folder / (name + ".sec")).string()});
    }
}

MinisignTool::~MinisignTool() {
    std::error_code ignored;
    // The error_code overload reports instead of throwing; an exception leaving a destructor would
    // end the program.
    std::filesystem::remove_all(m_folder, ignored);
}

std::string MinisignTool::public_key_text(int key) const {
    return read_file(m_folder / ("key" + std::to_string(key) + ".pub"));
}

std::string MinisignTool::public_key_base64(int key) const {
    // Encodes the whole file, comment line included, so the key line inside ends up in base64
    // twice.
    return encode_base64(public_key_text(key));
}

std::string MinisignTool::sign(std::string_view data, const SignOptions& options) const {
    static int counter = 0;
    std::filesystem::path file = m_folder / ("data" + std::to_string(counter++));
    write_file(file, data);
    std::filesystem::path signature = file.string() + ".minisig";
    std::vector<std::string> arguments = {
        "-S",
        "-s",
        (m_folder / ("key" + std::to_string(options.key) + ".sec")).string(),
        "-m",
        file.string(),
        "-x",
        signature.string()};
    if (options.legacy)
        arguments.push_back("-l");
    if (!options.trusted_comment.empty()) {
        arguments.push_back("-t");
        arguments.push_back(options.trusted_comment);
    }
    run_minisign(arguments);
    std::string text = read_file(signature);
    std::filesystem::remove(file);
    std::filesystem::remove(signature);
    return text;
}

std::string MinisignTool::sign_base64(std::string_view data, const SignOptions& options) const {
    return encode_base64(sign(data, options));
}

}  // namespace ombrelune::update::testing
