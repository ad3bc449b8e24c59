#pragma once
// What a process has spent, read from /proc/<pid>: CPU time (user + system) of the whole process
// and of its main thread, resident memory now and at its peak (VmRSS, VmHWM), and its soft limit
// on open files, and how many descriptors it has open.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct ProcessSample {
    bool valid = false;
    double cpu_seconds = 0;
    double main_thread_cpu_seconds = 0;
    long rss_kb = 0;
    long rss_peak_kb = 0;
    long rss_anon_kb = 0; // of rss_kb: private memory; the rest is mostly mapped libraries
    long fd_soft_limit = -1;
};

// utime + stime of a stat file (/proc/<pid>/stat or /proc/<pid>/task/<tid>/stat), in seconds.
inline bool read_cpu_seconds(const std::string& stat_file, double& seconds) {
    std::ifstream in(stat_file);
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The command name, in parentheses, may hold spaces: the fields are counted after it.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return false;
    std::istringstream fields(line.substr(name_end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int number = 3; fields >> field; ++number) { // the state is field 3
        if (number == 14)
            utime = std::stol(field);
        if (number == 15) {
            stime = std::stol(field);
            seconds =
                static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
            return true;
        }
    }
    return false;
}

inline ProcessSample sample_process(int pid) {
    ProcessSample sample;
    if (pid <= 0)
        return sample;
    const std::string base = "/proc/" + std::to_string(pid);
    if (!read_cpu_seconds(base + "/stat", sample.cpu_seconds) ||
        !read_cpu_seconds(base + "/task/" + std::to_string(pid) + "/stat",
                          sample.main_thread_cpu_seconds))
        return sample;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            sample.rss_kb = std::stol(line.substr(6));
        else if (line.starts_with("VmHWM:"))
            sample.rss_peak_kb = std::stol(line.substr(6));
        else if (line.starts_with("RssAnon:"))
            sample.rss_anon_kb = std::stol(line.substr(8));
    }
    std::ifstream limits(base + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) {
            std::istringstream words(line.substr(14));
            std::string soft;
            words >> soft;
            sample.fd_soft_limit = soft == "unlimited" ? -1 : std::stol(soft);
        }
    }
    sample.valid = true;
    return sample;
}

// The descriptors the process has open now; -1 when it cannot be read.
inline long open_descriptor_count(int pid) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return error ? -1 : count;
}
