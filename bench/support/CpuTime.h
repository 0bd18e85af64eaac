#pragma once
// CPU time (user and system seconds) of what a benchmark runs, so each figure shows what the
// work cost beside how long it took: this process's own, for a client run in-process; that of
// the children this process has waited for, for a client run as a program through the shell
// (std::system waits for the shell, the shell for what it ran, so theirs is in it too); and a
// running process's by id, for a client started in the background and never waited for here,
// with or without the children it has reaped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench_support {

struct CpuTime {
    double user = 0;
    double system = 0;

    double total() const { return user + system; }
    CpuTime operator-(const CpuTime& other) const { return {user - other.user, system - other.system}; }
    CpuTime operator+(const CpuTime& other) const { return {user + other.user, system + other.system}; }
    CpuTime& operator+=(const CpuTime& other) { return *this = *this + other; }
};

inline CpuTime resourceUsage(int who) {
    ::rusage usage{};
    if (::getrusage(who, &usage) != 0) throw std::system_error(errno, std::generic_category(), "getrusage");
    auto seconds = [](const ::timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// This process's, every thread.
inline CpuTime selfCpu() {
    return resourceUsage(RUSAGE_SELF);
}

// The children's this process has waited for so far; a child still running is not in it.
inline CpuTime childrenCpu() {
    return resourceUsage(RUSAGE_CHILDREN);
}

// The fields of /proc/PID/stat after the command name, the state first.
inline std::vector<std::string> procStatFields(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it start at the state.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> field;
    for (std::string word; fields >> word;)
        field.push_back(word);
    return field;
}

// utime, stime, cutime and cstime are the 14th to 17th fields of the line, the state is its 3rd.
inline constexpr std::size_t PROC_STAT_UTIME = 14 - 3;

// A running process's so far (every thread), from /proc/PID/stat; in clock ticks underneath, so
// only runs of several seconds are meaningful.
inline CpuTime processCpu(long pid) {
    const auto field = procStatFields(pid);
    if (field.size() <= PROC_STAT_UTIME + 1)
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {std::stod(field[PROC_STAT_UTIME]) / ticks, std::stod(field[PROC_STAT_UTIME + 1]) / ticks};
}

// The same with the times of the children it has reaped: where a forking server (sshd) keeps
// what its per-connection processes spent, once they have ended.
inline CpuTime processTreeCpu(long pid) {
    const auto field = procStatFields(pid);
    if (field.size() <= PROC_STAT_UTIME + 3)
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {(std::stod(field[PROC_STAT_UTIME]) + std::stod(field[PROC_STAT_UTIME + 2])) / ticks,
            (std::stod(field[PROC_STAT_UTIME + 1]) + std::stod(field[PROC_STAT_UTIME + 3])) / ticks};
}

inline constexpr double BYTES_PER_GIB = 1024.0 * 1024 * 1024;

// The counters of one repetition: CPU seconds per GiB moved, user and system apart and summed.
inline void reportCpuPerGiB(benchmark::State& state, const CpuTime& cpu, std::int64_t bytes) {
    if (bytes <= 0) return;
    const double gib = static_cast<double>(bytes) / BYTES_PER_GIB;
    state.counters["cpu_user_s_per_GiB"] = cpu.user / gib;
    state.counters["cpu_sys_s_per_GiB"] = cpu.system / gib;
    state.counters["cpu_s_per_GiB"] = cpu.total() / gib;
}

// The same per iteration, where the bytes moved say nothing (a connect and a command).
inline void reportCpuPerIteration(benchmark::State& state, const CpuTime& cpu) {
    if (state.iterations() == 0) return;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_user_s"] = cpu.user / iterations;
    state.counters["cpu_sys_s"] = cpu.system / iterations;
    state.counters["cpu_s"] = cpu.total() / iterations;
}

}  // namespace bench_support
