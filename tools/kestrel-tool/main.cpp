// kestrel-tool: the command-line companion of Kestrel. Dispatches to the registered subcommands.

#include "common/uVersion.h"
#include "common/udSafeFile.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace kestrel::tool {

std::vector<TToolCommand>& Commands() {
    static std::vector<TToolCommand> commands;
    return commands;
}

TCommandRegistrar::TCommandRegistrar(std::string name, std::string summary, TCommandFunction run) {
    auto& commands = Commands();
    commands.push_back({std::move(name), std::move(summary), run});
    std::sort(commands.begin(), commands.end(),
              [](const TToolCommand& a, const TToolCommand& b) { return a.Name < b.Name; });
}

bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

} // namespace kestrel::tool

static void PrintUsage(std::FILE* out) {
    std::fprintf(out, "Usage: kestrel-tool COMMAND [ARGUMENTS...]\n"
                      "  or:  kestrel-tool COMMAND --help\n"
                      "  or:  kestrel-tool --version\n\n"
                      "The command-line companion of Kestrel, the microcontinuity analysis of "
                      "sleep EEG.\n\nCommands:\n");
    for (const auto& command : kestrel::tool::Commands())
        std::fprintf(out, "  %-12s %s\n", command.Name.c_str(), command.Summary.c_str());
}

// Runs what the command line asks for; answers the exit code.
static int Run(int argc, char** argv) {
    // Without a command there is nothing to do: a failure, like a missing argument of a command.
    if (argc < 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "kestrel-tool: %s\n\n",
                     argc < 2 ? "no command given" : "empty command");
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("kestrel-tool %s\n", kestrel::common::KestrelVersion());
        return 0;
    }
    for (const auto& command : kestrel::tool::Commands())
        if (command.Name == name)
            return command.Run(argc - 1, argv + 1);
    std::fprintf(stderr, "kestrel-tool: unknown command \"%s\"\n\n", name.c_str());
    PrintUsage(stderr);
    return 1;
}

int main(int argc, char** argv) {
    // Numbers typed by users are read under the user's locale settings where a command says so.
    std::setlocale(LC_ALL, "");
    // Running out of memory (or another failure that no command answered) ends with a message
    // and exit code 2, never with a signal; unwinding removes the temporary file of an output.
    const std::string program =
        argc >= 2 ? std::string("kestrel-tool ") + argv[1] : std::string("kestrel-tool");
    const int status =
        kestrel::common::ExitCodeOf(program.c_str(), [&] { return Run(argc, argv); });
    // Whatever a command wrote to standard output is checked here, once for all of them: output
    // that did not reach its file (a full disk, /dev/full, a closed pipe) fails the run.
    const std::string failure = kestrel::common::CloseStandardOutput();
    if (!failure.empty()) {
        std::fprintf(stderr, "kestrel-tool: cannot write to standard output: %s\n",
                     failure.c_str());
        return 2;
    }
    return status;
}
