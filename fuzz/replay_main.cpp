// Replays every file of a corpus directory through LLVMFuzzerTestOneInput.
// Used by the test suite so that checked-in units stay regression tests: a
// crash or a sanitizer report ends the process, a unit that runs longer than
// the per-unit limit or answers anything but 0 or -1 (the only values the
// fuzzing engine knows) fails the run.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Seconds one unit may take in a sanitizer build on a loaded machine.
constexpr unsigned UNIT_LIMIT_S = 20;

char current_unit[4096];

void on_alarm(int)
{
    static const char head[] = "unit timed out: ";
    ssize_t           rv     = write(STDERR_FILENO, head, sizeof(head) - 1);
    rv                       = write(STDERR_FILENO, current_unit, strlen(current_unit));
    rv                       = write(STDERR_FILENO, "\n", 1);
    (void)rv;
    _exit(3);
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGALRM, on_alarm);
    size_t count  = 0;
    int    failed = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path dir(argv[i]);
        if (!std::filesystem::is_directory(dir)) {
            std::fprintf(stderr, "no corpus directory: %s\n", argv[i]);
            return 1;
        }
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file())
                continue;
            const std::string name = entry.path().string();
            std::snprintf(current_unit, sizeof(current_unit), "%s", name.c_str());
            std::ifstream     in(entry.path(), std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            alarm(UNIT_LIMIT_S);
            const int rv = LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            alarm(0);
            if (rv != 0 && rv != -1) {
                std::fprintf(stderr, "unit answered %d: %s\n", rv, name.c_str());
                failed++;
            }
            count++;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    if (count == 0) {
        std::fprintf(stderr, "empty corpus\n");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
