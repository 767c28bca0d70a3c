#include "minisign_tool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "update/minisign.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace ombrelune::update::testing {

namespace {

[[noreturn]] void die(const std::string& why) {
    std::cerr << "minisign fixture: " << why << '\n';
    std::abort();
}

#ifdef _WIN32
// Under Wine the signer is Debian's minisign itself, a Linux program: Wine starts Unix programs
// through CreateProcess. It takes Unix paths, which Wine's own functions give for ours.
using WineFileName = char* (*)(const wchar_t*);
using WineDosFileName = wchar_t* (*)(const char*);

std::string unix_path(const std::filesystem::path& path) {
    static const auto convert = reinterpret_cast<WineFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr)
        die("signing test releases needs Wine's minisign (this is not Wine)");
    char* name = convert(std::filesystem::absolute(path).c_str());
    if (name == nullptr)
        die("no Unix path for " + path.string());
    std::string text = name;
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

std::filesystem::path minisign_program() {
    static const auto convert = reinterpret_cast<WineDosFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (convert == nullptr)
        die("signing test releases needs Wine's minisign (this is not Wine)");
    wchar_t* name = convert("/usr/bin/minisign");
    if (name == nullptr)
        die("cannot find minisign (is the Debian package installed?)");
    std::filesystem::path path = name;
    HeapFree(GetProcessHeap(), 0, name);
    return path;
}

// A path argument as the signer takes it.
std::string path_argument(const std::filesystem::path& path) {
    return unix_path(path);
}

// Whether a file minisign writes is there and whole: a signature has four lines, a key file two,
// each ending in a line feed. A file merely being there may still be half written.
bool written_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return !text.empty() && text.back() == '\n' &&
           lines >= (file.extension() == ".minisig" ? 4u : 2u);
}

// Wine starts a Unix program on its own, with nothing to wait on and no exit code: whether it
// made its files, whole, tells instead.
void run_minisign(const std::vector<std::string>& arguments,
                  const std::vector<std::filesystem::path>& made) {
    fixtures::ChildProcess minisign(minisign_program(), arguments);
    minisign.close_input();
    std::string output;
    while (auto line = minisign.read_line(std::chrono::minutes(1)))
        output += *line + "\n";
    for (const auto& file : made) {
        for (int i = 0; i < 600 && !written_whole(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!written_whole(file))
            die("minisign made no whole " + file.string() + ":\n" + output);
    }
}
#else
std::string path_argument(const std::filesystem::path& path) {
    return path.string();
}

// Runs minisign with `arguments`, without a shell, its input and output on /dev/null.
void run_minisign(const std::vector<std::string>& arguments,
                  const std::vector<std::filesystem::path>&) {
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
#endif

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view data) {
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
    try {
        m_folder = fixtures::make_unique_folder("ombrelune-minisign");
    } catch (const std::exception& error) {
        die(error.what());
    }
    for (int key = 0; key < 2; ++key) {
        std::string name = "key" + std::to_string(key);
        // -W: no password, so that signing needs no prompt.
        run_minisign({"-G", "-W", "-p", path_argument(m_folder / (name + ".pub")), "-s",
                      path_argument(m_folder / (name + ".sec"))},
                     {m_folder / (name + ".sec"), m_folder / (name + ".pub")});
    }
}

MinisignTool::~MinisignTool() {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::string MinisignTool::public_key_text(int key) const {
    return read_file(m_folder / ("key" + std::to_string(key) + ".pub"));
}

std::string MinisignTool::public_key_base64(int key) const {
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
        path_argument(m_folder / ("key" + std::to_string(options.key) + ".sec")),
        "-m",
        path_argument(file),
        "-x",
        path_argument(signature)};
    if (options.legacy)
        arguments.push_back("-l");
    if (!options.trusted_comment.empty()) {
        arguments.push_back("-t");
        arguments.push_back(options.trusted_comment);
    }
    run_minisign(arguments, {signature});
    std::string text = read_file(signature);
    std::filesystem::remove(file);
    std::filesystem::remove(signature);
    return text;
}

std::string MinisignTool::sign_base64(std::string_view data, const SignOptions& options) const {
    return encode_base64(sign(data, options));
}

}  // namespace ombrelune::update::testing
