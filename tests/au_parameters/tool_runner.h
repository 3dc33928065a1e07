// Runs a built program as a child process and collects what it leaves behind.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
    int exitStatus = -1; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

enum class StandardOutput { Pipe, Closed, ReadOnly };

struct ToolLaunch {
    std::string program;
    std::vector<std::string> arguments;
    // Joined with ':' into VELMARINE_AUDIO_COMPONENT_PATH; left unset when empty.
    std::vector<std::string> componentFolders;
    std::string reportFile; // VELMARINE_FIXTURE_REPORT, when not empty
    StandardOutput standardOutput = StandardOutput::Pipe;
};

ToolRun runTool(const ToolLaunch& launch);

// A fresh, empty file name for a fixture report; removed by the caller.
std::string makeReportFile();
std::vector<std::string> readLines(const std::string& path);
