// Helpers shared by the sync tool's tests: temporary folders, files,
// descriptor counts, and the tool run in a child process or in this one.
#pragma once

#include "request_loop.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Declared here so the ToolProcess constructor can copy this test's own environment into the
// child's.
extern char** environ;

namespace sync_test {

// Creates a new, uniquely named directory under /tmp when constructed and deletes it, with
// everything in it, when destroyed.
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/velmarine-sync-XXXXXX";
        char* made = mkdtemp(templ);
        if (!made) throw std::runtime_error("mkdtemp");
        char resolved[PATH_MAX];
        // Keeps the path with symbolic links resolved, so paths built with operator/ are in
        // canonical form.
        path_ = realpath(made, resolved);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing from the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& contents) {
    // Creates the parent folders first, so a nested name such as "a/b/c" can be written in one
    // call.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline ino_t inodeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a symbolic link's own inode, not its target's; a missing path gives 0.
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline int openDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    // Entries starting with '.' (that is, "." and "..") are skipped, and one is subtracted for the
    // descriptor that opendir itself holds open.
    return n - 1;   // the directory stream itself
}

// SHA-256 by coreutils, as an independent reference.
inline std::string sha256sum(const std::string& path) {
    std::string cmd = "sha256sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[65] = {};
    // Keeps only the first 64 characters, the hex digest, and drops the rest of the line: the
    // spaces and the file name.
    size_t n = fread(buf, 1, 64, p);
    pclose(p);
    return std::string(buf, n);
}

inline std::string sha256OfText(const std::string& text, const TempDir& dir) {
    // sha256sum takes a path, so the text is first written to a scratch file inside dir and the
    // file is removed afterwards.
    const std::string path = dir / ".digest-scratch";
    writeFile(path, text);
    std::string d = sha256sum(path);
    std::filesystem::remove(path);
    return d;
}

// The built tool in a child process with pipes on its standard input and output.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        int in[2], out[2];
        // O_CLOEXEC stops the child from inheriting the spare pipe ends; dup2 copies the needed
        // ends to descriptors 0 and 1 without that flag, so those two survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            // Drops any inherited VELMARINE_DESKTOP entry, so only the env map passed in can set
            // it; entries from env are added after the copied ones.
            if (s.rfind("VELMARINE_DESKTOP=", 0) == 0) continue;
            envStrings.push_back(s);
        }
        for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        std::string binary = VELMARINE_LOGIC_SYNC_BINARY;
        argv.push_back(binary.data());
        // execve needs non-const char pointers, so the pointers point into this local copy, which
        // lives until the exec.
        std::vector<std::string> argsCopy = args;
        for (auto& a : argsCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(argv[0], argv.data(), envp.data());
            // If execve fails, the child exits with status 127; _exit skips the parent's exit
            // handlers and does not flush stdio buffers copied at fork.
            _exit(127);
        }
        // The parent closes the child's pipe ends, so reading reaches end of output once the tool
        // exits, and the tool sees end of input after closeInput.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // With SIGPIPE ignored, a write to a tool that has already exited fails instead of killing
        // the test.
        signal(SIGPIPE, SIG_IGN);
    }
    ~ToolProcess() {
        closeInput();
        if (out_ >= 0) close(out_);
        // A child that was never waited for is killed and reaped.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
            // A failed or zero-byte write ends the send, and the remaining bytes are not sent.
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Next answer line (without its line feed), or none at end of output or time-out.
    std::optional<std::string> readLine(int timeoutMs = 20000) {
        // One deadline covers the whole line, so all the partial reads together share the
        // time-out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // A line already in buffer_ is returned without polling; bytes after its line feed
            // stay in buffer_ for the next call.
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = read(out_, buf, sizeof buf);
            // A read of 0 means end of output; a partial line left in buffer_ is then never
            // returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::vector<std::string> readAll() {
        std::vector<std::string> lines;
        while (auto l = readLine()) lines.push_back(*l);
        return lines;
    }
    int wait() {
        if (status_ < 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
            // A signal gives 128 plus its number, the same as a shell: SIGKILL (9) gives 137. The
            // result is cached in status_, so later calls return it without calling waitpid again.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

struct RunResult {
    std::vector<std::string> lines;
    int status;
    // Together with PrintTo, this lets gtest compare two results and print both when they differ.
    bool operator==(const RunResult& other) const { return lines == other.lines && status == other.status; }
};

inline void PrintTo(const RunResult& r, std::ostream* os) {
    *os << "exit status " << r.status << ", lines:";
    for (const std::string& line : r.lines) *os << "\n  " << line;
}

inline RunResult runTool(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env = {}) {
    ToolProcess p(args, env);
    p.send(input);
    p.closeInput();
    RunResult r;
    r.lines = p.readAll();
    r.status = p.wait();
    return r;
}

// Runs the tool in this process on a desktop built in code; returns the answer lines and exit status.
inline RunResult runInProcess(const std::vector<std::string>& args, const std::string& input) {
    std::vector<const char*> argv{"velmarine_logic_sync"};
    for (auto& a : args) argv.push_back(a.c_str());
    std::string in = input;
    // Both in-memory streams work on buffers that must stay alive until fclose, which is why the
    // input string is copied into in.
    FILE* inFile = fmemopen(in.data(), in.size(), "r");
    char* outBuffer = nullptr;
    size_t outSize = 0;
    FILE* outFile = open_memstream(&outBuffer, &outSize);
    RunResult result;
    result.status = velmarine::logic_sync::runTool(static_cast<int>(argv.size()), argv.data(), inFile, outFile);
    fclose(inFile);
    fclose(outFile);
    // open_memstream sets outBuffer and outSize at fclose; the text is copied before free.
    std::istringstream stream(std::string(outBuffer, outSize));
    free(outBuffer);
    // getline splits on line feeds, so a last line with no line feed is still included.
    for (std::string line; std::getline(stream, line);) result.lines.push_back(line);
    return result;
}

}  // namespace sync_test
