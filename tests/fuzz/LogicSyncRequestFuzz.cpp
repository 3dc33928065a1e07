// libFuzzer target: any bytes as the sync tool's standard input, through its request loop
// (line limit, JSON reading, dispatch, release and commit) in this process, against the
// empty desktop, with its lock files and a project package in a private temporary folder.
// Every answer must be one JSON object on its own line, after the "locked" line, and the
// run must end with status 0. Built only with VELMARINE_BUILD_FUZZERS and clang; needs no JUCE.
#include "request_loop.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct Run {
    std::string projectLock, project, handoffLock;
};

const Run& run() {
    static const Run paths = [] {
        char folder[] = "/tmp/velmarine-sync-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        const std::string root = folder;
        Run r{root + "/project.lock", root + "/Song.logicx", root + "/handoff.lock"};
        mkdir(r.project.c_str(), 0700);
        std::ofstream(r.project + "/ProjectData") << "project data";
        std::ofstream(r.project + "/.velmarine-1.tmp") << "staged data";
        return r;
    }();
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;   // fmemopen wants room; an empty input is the plain end of input
    std::string input(reinterpret_cast<const char*>(data), size);
    FILE* in = fmemopen(input.data(), input.size(), "r");
    char* output = nullptr;
    size_t outputSize = 0;
    FILE* out = open_memstream(&output, &outputSize);
    if (!in || !out) std::abort();
    const Run& r = run();
    const char* argv[] = {"velmarine_logic_sync", r.projectLock.c_str(), r.project.c_str(), r.handoffLock.c_str()};
    const int status = velmarine::logic_sync::runTool(4, argv, in, out);
    std::fclose(in);
    std::fclose(out);
    std::istringstream lines(std::string(output, outputSize));
    std::free(output);

    if (status != 0) std::abort();
    std::string line;
    if (!std::getline(lines, line) || line != R"({"locked":true})") std::abort();
    while (std::getline(lines, line)) {
        const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_discarded() || !answer.is_object() || answer.dump() != line) std::abort();
    }
    return 0;
}
