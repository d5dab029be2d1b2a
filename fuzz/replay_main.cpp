// Replays every file of a corpus directory through one fuzz target, as a
// regression test of the checked-in units: `<program> fuzz_<name> <dir>...`.
// The test build compiles every target's LLVMFuzzerTestOneInput under its
// own name into a few replay programs; the table of targets is generated
// (see fuzz/CMakeLists.txt).
//
// A crash or a sanitizer report ends the process; a unit that runs longer
// than the per-unit limit or answers anything but 0 or -1 (the only values
// the fuzzing engine knows) fails the run. Whichever way a unit fails, its
// name is printed: the path below the corpus directory, which is the entry's
// name in the target's seed-corpus archive.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_replay_targets.hpp"

// Present when a sanitizer runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// Seconds one unit may take in a sanitizer build on a loaded machine.
constexpr unsigned UNIT_LIMIT_S = 20;

char current_unit[4096];

void say(const char *head)
{
    ssize_t rv = write(STDERR_FILENO, head, strlen(head));
    rv         = write(STDERR_FILENO, current_unit, strlen(current_unit));
    rv         = write(STDERR_FILENO, "\n", 1);
    (void)rv;
}

void on_alarm(int)
{
    say("unit timed out: ");
    _exit(3);
}

void on_death()
{
    if (current_unit[0] != '\0')
        say("failing unit: ");
}

void on_fatal_signal(int sig)
{
    on_death();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s fuzz_<name> <corpus directory>...\n", argv[0]);
        return 2;
    }
    const fuzz_replay_target *target = nullptr;
    for (size_t i = 0; i < fuzz_replay_target_count; i++) {
        if (std::strcmp(fuzz_replay_targets[i].name, argv[1]) == 0)
            target = &fuzz_replay_targets[i];
    }
    if (target == nullptr) {
        std::fprintf(stderr, "no fuzz target %s in this program\n", argv[1]);
        return 2;
    }
    std::signal(SIGALRM, on_alarm);
    std::signal(SIGABRT, on_fatal_signal);
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(on_death);
    size_t count  = 0;
    int    failed = 0;
    for (int i = 2; i < argc; i++) {
        std::filesystem::path dir(argv[i]);
        if (!std::filesystem::is_directory(dir)) {
            std::fprintf(stderr, "no corpus directory: %s\n", argv[i]);
            return 1;
        }
        std::vector<std::filesystem::path> units;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file())
                units.push_back(entry.path());
        }
        std::sort(units.begin(), units.end());
        for (const auto &path : units) {
            const std::string name = path.lexically_relative(dir).generic_string();
            std::snprintf(current_unit, sizeof(current_unit), "%s (in %s)", name.c_str(), argv[i]);
            std::ifstream     in(path, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            alarm(UNIT_LIMIT_S);
            const int rv = target->run(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            alarm(0);
            if (rv != 0 && rv != -1) {
                std::fprintf(stderr, "unit answered %d: %s\n", rv, current_unit);
                failed++;
            }
            count++;
        }
    }
    current_unit[0] = '\0';
    std::printf("%s: replayed %zu inputs\n", target->name, count);
    if (count == 0) {
        std::fprintf(stderr, "empty corpus\n");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
