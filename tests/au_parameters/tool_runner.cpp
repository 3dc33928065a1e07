/*
 * Starts a program as a child process with a rebuilt environment, gathers its standard output and
 * standard error through two pipes until both reach end of file, then reaps it for its exit
 * status; the helpers below it make an empty report file and read a file back line by line.
 * runTool builds argv and envp before fork, so the child only redirects descriptors and calls
 * execve. When a pipe or fork cannot be made, the ToolRun comes back with exitStatus -1 and empty
 * out and err.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Declared by hand because the standard headers are not required to declare environ.
extern char** environ;

namespace {

// Copies this process's environment without the two variables that the launch controls, then adds
// each back only when the launch sets it, so the child never inherits this process's values for
// them. Example: folders {"/a", "/b"} give "VELMARINE_AUDIO_COMPONENT_PATH=/a:/b".
std::vector<std::string> childEnvironment(const ToolLaunch& launch)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable(*entry);
        // rfind with a start position of 0 can only match at the front, so this is a starts-with
        // test.
        if (variable.rfind("VELMARINE_AUDIO_COMPONENT_PATH=", 0) == 0 || variable.rfind("VELMARINE_FIXTURE_REPORT=", 0) == 0)
            continue;
        variables.push_back(variable);
    }
    if (!launch.componentFolders.empty()) {
        std::string path;
        for (const std::string& folder : launch.componentFolders)
            path += (path.empty() ? "" : ":") + folder;
        variables.push_back("VELMARINE_AUDIO_COMPONENT_PATH=" + path);
    }
    if (!launch.reportFile.empty())
        variables.push_back("VELMARINE_FIXTURE_REPORT=" + launch.reportFile);
    return variables;
}

// The pointers point into the strings' own buffers, so they stay valid only while texts lives
// unchanged; execve needs the null pointer that ends the list.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

ToolRun runTool(const ToolLaunch& launch)
{
    ToolRun run;
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these pipe ends out of any program that is exec'd; the copies that dup2
    // makes in the child do not carry the flag, so standard error and standard output survive
    // execve.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return run;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }

    std::vector<std::string> argumentTexts{launch.program};
    argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environmentTexts = childEnvironment(launch);
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<char*> envp = pointers(environmentTexts);

    pid_t child = fork();
    if (child == 0) {
        // Standard input reads /dev/null. ReadOnly points standard output at this read-only
        // descriptor, so the child's writes fail, while Closed leaves it with no standard output
        // at all.
        int input = open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        switch (launch.standardOutput) {
        case StandardOutput::Pipe:
            dup2(outPipe[1], STDOUT_FILENO);
            break;
        case StandardOutput::Closed:
            close(STDOUT_FILENO);
            break;
        case StandardOutput::ReadOnly:
            dup2(input, STDOUT_FILENO);
            break;
        }
        execve(launch.program.c_str(), argv.data(), envp.data());
        // _exit skips atexit handlers and stdio flushing in the copy of the parent; status 127
        // marks a failed execve.
        _exit(127);
    }
    // The write ends are closed before reading, even when fork failed; while the parent holds a
    // writer, read never sees end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (child < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }

    // Both pipes are read together so that a child filling one pipe never blocks while the parent
    // waits on the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe already closed has fd -1, which poll also skips.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only descriptors left open after poll failed and broke the loop are closed here.
    for (pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);

    int status = 0;
    // waitpid is retried only when a signal interrupts it; it reaps the child.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// mkstemp creates the file itself, so the name is taken; the descriptor is closed so that only the
// child writes to it.
std::string makeReportFile()
{
    char name[] = "/tmp/velmarine-au-report-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return name;
}

// A file that cannot be opened yields no lines; getline drops each line feed.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}
