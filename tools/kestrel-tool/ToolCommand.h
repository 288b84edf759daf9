#pragma once
// Subcommand registry of kestrel-tool. Each subcommand lives in its own cmd_*.cpp file and
// registers itself with a file-level TCommandRegistrar:
//
//     static const TCommandRegistrar registrar{"expr", "Evaluate a formula", RunExpr};
//
// A command receives its own arguments (argv[0] is the subcommand name) and returns the
// process exit code.

#include <string>
#include <vector>

namespace kestrel::tool {

using TCommandFunction = int (*)(int argc, char** argv);

struct TToolCommand {
    std::string Name;
    std::string Summary;
    TCommandFunction Run;
};

// All registered commands, sorted by name.
std::vector<TToolCommand>& Commands();

struct TCommandRegistrar {
    TCommandRegistrar(std::string name, std::string summary, TCommandFunction run);
};

// True when any argument is --help or -h.
bool WantsHelp(int argc, char** argv);

} // namespace kestrel::tool
