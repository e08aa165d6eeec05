// The XLSX writer's temporary files: the finished rows of a sheet, and each part of the workbook before it is
// zipped. The writer ignores their write errors, so a full disk would cut rows silently; this program's own
// lxw_tmpfile takes the library's place for every caller in it (the library calls it through its PLT) and makes
// each file unnamed, with a stream that writes every byte or records the first failure.
#pragma once

#include <memory>

namespace export_ {

// The temporary files of one workbook: where they go and the first failure of any of them.
class XlsxTempFiles {
 public:
  XlsxTempFiles();
  ~XlsxTempFiles();
  XlsxTempFiles(const XlsxTempFiles&) = delete;
  XlsxTempFiles& operator=(const XlsxTempFiles&) = delete;

  // The folder (a descriptor of it; O_PATH will do) where the files go from now on, so that their room is judged
  // with the export's. Where it can hold no unnamed file, or none was set, they go into $TMPDIR or /tmp.
  void set_folder(int folder);

  // The error number of the first write, read or creation of one of the files that failed; 0 while none did.
  int error() const;

  struct State;

  // While it lives, the writer's temporary files that this thread makes are these.
  class Scope {
   public:
    explicit Scope(const XlsxTempFiles& files);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    State* previous_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace export_
