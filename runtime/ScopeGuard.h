// Runs a release step when its scope ends, unless dismissed: one guard per
// acquired resource in a function with several exits, declared right after
// the acquisition so the steps run in reverse order.
//
//   VOID *Buffer = AllocatePool(Size);
//   if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
//   ScopeGuard FreeBuffer([&] { FreePool(Buffer); });
//   ...                          // every return frees Buffer
//   FreeBuffer.Dismiss();        // ownership passed on: keep it
#pragma once

template <typename Release>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Release Step) : Step(static_cast<Release &&>(Step)) {}
  ~ScopeGuard() {
    if (Armed) {
      Step();
    }
  }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;

  // The resource now belongs elsewhere: the release step will not run.
  void Dismiss() { Armed = false; }

 private:
  Release Step;
  bool Armed = true;
};
