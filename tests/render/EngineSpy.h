// Recording wrappers around the color engine's procs, installed in the bridge before the module binds
// its table, and a replacement for the host's default engine options. Tests use them to see what the
// module passes to the engine and to make the engine fail or write what a test needs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/KROInterface.h"

namespace corvane::qbx {
class Bridge;
}

namespace render_test {

// Descriptions are taken while the call runs, when the profiles are still alive.
struct TransformCall {
  KROProfile source, destination;
  uint32_t intent;
  _t_KRO_Options options;
  KROTransform made;   // what the engine gave back
  std::u16string source_name, destination_name;
};

struct HDRCall {
  KROProfile source, destination;
  uint32_t intent, method;
  _t_KRO_Options options;
  KROTransform made;
  std::u16string source_name, destination_name;
};

struct ApplyCall {
  KROTransform transform;
  const void* source;
  void* destination;
  uint32_t count, source_layout, destination_layout;
  _t_KRO_Options options;
};

struct LinearCall {
  KROProfile source, made;
  std::u16string source_name;
};

// What a wrapper does after the real proc ran (or instead of it).
struct EngineHooks {
  // Fail the n-th call (1-based) of a method with this code, without calling the engine.
  std::map<std::string, std::pair<int, KRO_Error>> fail_at;
  // MakeColorTransform succeeds with a null transform and never calls the engine.
  bool null_color_transform = false;
  // After every ApplyTransform: may rewrite the destination pixels.
  std::function<void(const ApplyCall&)> after_apply;
};

class EngineSpy {
 public:
  // Installs the wrappers in the bridge (the real procs are kept and called through).
  explicit EngineSpy(corvane::qbx::Bridge& bridge);
  ~EngineSpy();
  static EngineSpy& Get();

  EngineHooks& hooks() { return hooks_; }

  std::vector<TransformCall> transforms() const;
  std::vector<HDRCall> hdr_transforms() const;
  std::vector<ApplyCall> applies() const;
  std::vector<LinearCall> linears() const;
  int Calls(const std::string& method) const;
  void Clear();

  // The real engine procs, for computing expected results in tests.
  template <class Ptr>
  Ptr Real(const char* method) const {
    return reinterpret_cast<Ptr>(RealProc(method));
  }
  QBXProc RealProc(const char* method) const;

  // The description of a live profile, through the real engine (empty for null).
  std::u16string Describe(KROProfile profile) const;

  // Called by the wrappers.
  std::optional<KRO_Error> Enter(const char* method);
  void Record(const TransformCall& call);
  void Record(const HDRCall& call);
  void Record(const ApplyCall& call);
  void Record(const LinearCall& call);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, QBXProc> real_;
  std::map<std::string, int> calls_;
  EngineHooks hooks_;
  std::vector<TransformCall> transforms_;
  std::vector<HDRCall> hdr_;
  std::vector<ApplyCall> applies_;
  std::vector<LinearCall> linears_;
};

// The options the host's OCH_GetDefaultKROOptions hands out while set; the host's own when empty.
void OverrideDefaultOptions(std::optional<_t_KRO_Options> options);

}  // namespace render_test
