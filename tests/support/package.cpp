/*
 * Lays out a staging folder on disk, runs the system's tar or zip inside it and returns the path
 * of the finished archive; it also builds the matching metadata text. The packing step goes
 * through runProgram, and a nonzero status becomes an exception carrying the tool's error output.
 */
#include "support/package.h"

#include <unistd.h>

#include <stdexcept>

#include "support/files.h"
#include "support/run.h"

namespace testsupport {

std::string ending(Kind kind) {
  switch (kind) {
    case Kind::Tar: return ".tar";
    case Kind::TarGz: return ".tar.gz";
    case Kind::TarZst: return ".tar.zst";
    case Kind::Zip: return ".zip";
  }
  return "";
}

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Tar: return "tar";
    case Kind::TarGz: return "targz";
    case Kind::TarZst: return "tarzst";
    case Kind::Zip: return "zip";
  }
  return "";
}

const std::vector<Kind>& allKinds() {
  static const std::vector<Kind> kinds = {Kind::Tar, Kind::TarGz, Kind::TarZst, Kind::Zip};
  return kinds;
}

// The tool runs with the stage as its working directory, so workDir must be absolute: a relative
// output path would be resolved inside the stage.
std::string makePackage(const std::string& workDir, const std::string& stem, Kind kind, const std::string& pkginfo,
                        const std::vector<Entry>& entries) {
  std::string stage = workDir + "/" + stem + ".stage";
  if (!pkginfo.empty()) writeFile(stage + "/.pkginfo", pkginfo);
  for (const auto& e : entries) {
    std::string p = stage + "/" + e.path;
    if (e.linkTarget.empty()) {
      writeFile(p, e.content, e.mode);
      continue;
    }
    // The link's own name must stay free, since symlink() fails on an existing path; hence a
    // neighbour is written and removed. Content and mode are ignored for links.
    writeFile(p + ".placeholder", "");  // makes the parent folders
    ::unlink((p + ".placeholder").c_str());
    if (::symlink(e.linkTarget.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink " + p);
  }
  // tar refuses to create an archive from no names at all, so an empty package gets one file.
  if (pkginfo.empty() && entries.empty()) writeFile(stage + "/.keep", "");

  std::string out = workDir + "/" + stem + ending(kind);
  std::vector<std::string> top = listDir(stage);
  std::vector<std::string> args;
  std::string tool = "/usr/bin/tar";
  switch (kind) {
    case Kind::Tar: args = {"-cf", out}; break;
    case Kind::TarGz: args = {"-czf", out}; break;
    case Kind::TarZst: args = {"--zstd", "-cf", out}; break;
    case Kind::Zip:
      tool = "/usr/bin/zip";
      // -y stores symbolic links as links; without it zip would follow them and pack their
      // targets.
      args = {"-q", "-r", "-y", out};
      break;
  }
  args.insert(args.end(), top.begin(), top.end());
  RunOptions opts;
  opts.cwd = stage;
  auto r = runProgram(tool, args, opts);
  if (r.status != 0) throw std::runtime_error(tool + " failed: " + r.err);
  return out;
}

namespace {

// Items a and b give ["a", "b"], and no items give [].
std::string list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", \"" : "\"") + items[i] + "\"";
  return s + "]";
}

}  // namespace

std::string record(const std::string& name, const std::string& version, const std::vector<std::string>& files,
                   const std::vector<std::string>& deps, const std::string& description,
                   const std::string& installDate) {
  return "name = \"" + name + "\"\nversion = \"" + version + "\"\ndescription = \"" + description +
         "\"\ndependencies = " + list(deps) + "\nfiles = " + list(files) + "\ninstall_date = \"" + installDate + "\"\n";
}

}  // namespace testsupport
