// Help and usage texts as the user sees them.
#pragma once

#include <string>

namespace clitexts {

// Ends in an empty line so that kRootHelp can append the usage directly. This command list is
// separate from the one in kRootUsageHead: it has no completion entry and words some commands
// differently, such as "Install a package from package file" against "Install a package", so a
// change to one doesn't carry over to the other.
inline const std::string kRootLong =
    "A minimal package manager for custom Linux distributions based on LFS\n"
    "\n"
    "Available commands:\n"
    "  build     Build a package from recipe\n"
    "  install   Install a package from package file\n"
    "  remove    Remove an installed package\n"
    "  list      List installed packages\n"
    "  info      Show package information\n"
    "  help      Show help for a command\n"
    "\n";

// Ends in an empty line, so either the flags block or the closing hint can follow without a
// separator of its own.
inline const std::string kRootUsageHead =
    "Usage:\n"
    "  pkg [command]\n"
    "\n"
    "Available Commands:\n"
    "  build       Build a package from recipe\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  info        Show package information\n"
    "  install     Install a package\n"
    "  list        List installed packages\n"
    "  remove      Remove a package\n"
    "\n";

inline const std::string kRootUsageTail = "Use \"pkg [command] --help\" for more information about a command.\n";

// The top level's usage when its help flag is not defined (after "Unknown help topic").
inline const std::string kRootUsageNoFlags = kRootUsageHead + kRootUsageTail;

inline const std::string kRootUsage = kRootUsageHead + "Flags:\n  -h, --help   help for pkg\n\n" + kRootUsageTail;

inline const std::string kRootHelp = kRootLong + kRootUsage;

inline const std::string kBuildUsage =
    "Usage:\n"
    "  pkg build <recipe> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for build\n"
    "  -w, --work-dir string   Working directory for build\n";

inline const std::string kBuildHelp = "Build a package from a recipe file\n\n" + kBuildUsage;

// `use` fills the usage line and `name` only ends the help line, so rootFlagUsage("install
// <package>", "install") keeps the two descriptions aligned. The column is fixed by "-r, --root
// string", the longer of the two flags.
inline std::string rootFlagUsage(const std::string& use, const std::string& name) {
  return "Usage:\n"
         "  pkg " + use + " [flags]\n"
         "\n"
         "Flags:\n"
         "  -h, --help          help for " + name + "\n"
         "  -r, --root string   Root directory for installation (default \"/\")\n";
}

inline const std::string kInstallHelp =
    "Install a package from a package file\n\n" + rootFlagUsage("install <package>", "install");

}  // namespace clitexts
