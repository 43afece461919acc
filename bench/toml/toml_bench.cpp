// Decoding time of large generated recipes: linear in the document size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "pkg/recipe/recipe.h"
#include "pkg/toml/decode.h"
#include "pkg/toml/parse.h"

namespace {

// Serves the string from its start once; a second pass needs a new reader. It holds a reference,
// so the document must outlive it.
class StringReader : public base::Reader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // pos_ never passes the string's size, so the subtraction cannot wrap and copy cannot throw;
    // at the end k is 0, which signals the end of input.
    const size_t k = std::min(n, s_.size() - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// A valid recipe of about `bytes` bytes: long command and dependency lists,
// many options, and unknown tables holding every kind of value.
std::string makeRecipe(size_t bytes) {
  std::string doc =
      "name = \"big\"\nversion = \"1.0\"\ndescription = \"\"\"\nA generated recipe\nfor timing.\"\"\"\n"
      "[source]\nurl = \"https://example.org/big-1.0.tar.xz\"\n"
      "sha256 = \"cf04af86dc085268c5f4470fbae49b18afbc221b78096aab842d934a76bad0ab\"\n";
  // The loops below compare the whole document's size, not their own section's. For 1048576 bytes,
  // commands run to 262144, options to 524288 and the extra tables to the full size, each
  // overshooting by less than one item.
  const size_t part = bytes / 4;
  doc += "[build]\ncommands = [\n";
  for (int i = 0; doc.size() < part; ++i)
    doc += "  \"make -C dir" + std::to_string(i) + " -j${jobs} CFLAGS='-O2 -g' \\\"all\\\"\",  # step\n";
  doc += "]\nenv = ['A=1', 'B=2']\n[package]\ncommands = ['make DESTDIR=${pkgdir} install']\n[options]\n";
  // The counter keeps the keys distinct, since TOML rejects a key defined twice in a table.
  for (int i = 0; doc.size() < 2 * part; ++i) doc += "opt_" + std::to_string(i) + " = " + (i % 2 ? "true" : "false") + "\n";
  for (int i = 0; doc.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    // 100 + i % 900 stays within 100 to 999, so the last digit group has three digits: i = 0 gives
    // 1_000_100, i = 899 gives 1_000_999, and i = 900 starts over.
    doc += "[extra.t" + n + "]\nint = 1_000_" + std::to_string(100 + i % 900) + "\nhex = 0xdead_beef\nf = 6.626e-34\n"
           "when = 1979-05-27T07:32:00.999-07:00\nday = 1979-05-27\nlist = [1, 'two', [3.0], {four = 4}]\n"
           "inl = { a.b = true, c = \"\\u00e9\\t\" }\n'quoted key' = '''\nraw \\ text\n'''\n";
  }
  return doc;
}

void BM_DecodeRecipe(benchmark::State& state) {
  const std::string doc = makeRecipe(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Made inside the loop because the previous reader is already at its end.
    StringReader r(doc);
    auto recipe = pkg::recipe::ParseRecipeFromReader(r);
    if (!recipe) {
      state.SkipWithError(recipe.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(recipe->Build.Commands.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  // The fit uses the document's real length, which is a little over the requested size.
  state.SetComplexityN(static_cast<int64_t>(doc.size()));
}
// Sizes from 1 to 20 MiB give the linear fit enough spread for growth faster than the input to
// show up in its error.
BENCHMARK(BM_DecodeRecipe)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Arg(5 << 20)
    ->Arg(10 << 20)
    ->Arg(20 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The parse phase alone on the same documents.
void BM_ParseOnly(benchmark::State& state) {
  const std::string doc = makeRecipe(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto t = pkg::toml::parse(doc);
    benchmark::DoNotOptimize(t.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
// The size is also one of BM_DecodeRecipe's, so the two times can be set side by side.
BENCHMARK(BM_ParseOnly)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// A package record's file list: as many paths as fill about `bytes` bytes
// one element per line, written that way or all on one line. The two must
// decode at the same speed.
std::string makeFileList(size_t bytes, bool oneLine) {
  std::string doc = "name = \"big\"\nversion = \"1.0\"\nfiles = [";
  // Counts the size of the one-per-line form in both layouts, so both hold the same paths. The
  // first item is 32 bytes and adds 35, the 3 extra being the newline and two spaces; the one-line
  // document is shorter by 3 bytes per path.
  for (int i = 0, perLineSize = static_cast<int>(doc.size()); static_cast<size_t>(perLineSize) < bytes; ++i) {
    const std::string item = "\"usr/share/big/dir" + std::to_string(i % 1000) + "/file-" + std::to_string(i) + ".dat\",";
    if (!oneLine) doc += "\n  ";
    doc += item;
    perLineSize += static_cast<int>(item.size()) + 3;
  }
  // The last item keeps its comma, which TOML allows in arrays.
  doc += oneLine ? "]\n" : "\n]\n";
  return doc;
}

void BM_DecodeFileList(benchmark::State& state) {
  const bool oneLine = state.range(1) != 0;
  const std::string doc = makeFileList(static_cast<size_t>(state.range(0)), oneLine);
  state.SetLabel(oneLine ? "one line" : "one element per line");
  for (auto _ : state) {
    // The schema is given pointers to these, so they must live until decode returns; declaring
    // them here also starts each pass with an empty list.
    std::string name, version;
    std::vector<std::string> files;
    pkg::toml::RecordSchema schema("PkgInfo");
    schema.text("name", &name).text("version", &version).textList("files", &files);
    if (auto st = pkg::toml::decode(doc, schema); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(files.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
// Four runs: 1 MiB and 10 MiB, each in both layouts.
BENCHMARK(BM_DecodeFileList)
    ->ArgsProduct({{1 << 20, 10 << 20}, {0, 1}})
    ->ArgNames({"bytes", "oneline"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
