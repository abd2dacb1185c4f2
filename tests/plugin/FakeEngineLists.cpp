/*
 * Replaces the engine's four list procs with functions that answer from the maps the test fills,
 * reached through one file-level pointer. Install sets that pointer and fetches the real string
 * maker before it registers the fakes. A list handed out carries only its selector; count, text
 * and errors are looked up at each call, so changes to the maps also affect lists already made.
 */
#include "tests/plugin/FakeEngineLists.h"

#include <gtest/gtest.h>

#include "engine/KROInterface.h"
#include "platform/qbx/Bridge.h"

namespace plugin_test {
namespace {

FakeEngineLists* g_fake = nullptr;
KRO_MakeStringUTF16ProcPtr g_make_string = nullptr;

struct FakeList {
  uint32_t selector;
};

KRO_Error MakeProfileList(KROProfileList* list, uint32_t selector) {
  // Recorded before the error lookup, so a request that fails is listed too. On failure no list is
  // allocated and lists_alive stays as it was.
  g_fake->made.push_back(selector);
  if (auto it = g_fake->make_errors.find(selector); it != g_fake->make_errors.end()) return it->second;
  *list = reinterpret_cast<KROProfileList>(new FakeList{selector});
  ++g_fake->lists_alive;
  return kKRO_Err_None;
}

KRO_Error ProfileListCount(KROProfileList list, uint32_t* count) {
  const uint32_t selector = reinterpret_cast<FakeList*>(list)->selector;
  if (auto it = g_fake->count_errors.find(selector); it != g_fake->count_errors.end()) return it->second;
  auto it = g_fake->lists.find(selector);
  *count = it == g_fake->lists.end() ? 0 : static_cast<uint32_t>(it->second.size());
  return kKRO_Err_None;
}

KRO_Error ProfileListItemDescription(KROProfileList list, uint32_t index, KROString* description) {
  const uint32_t selector = reinterpret_cast<FakeList*>(list)->selector;
  if (auto it = g_fake->item_errors.find({selector, index}); it != g_fake->item_errors.end()) return it->second;
  // Both at() calls throw for an unknown selector or an index past the end, so callers must stay
  // below the reported count.
  const std::u16string& text = g_fake->lists.at(selector).at(index);
  return g_make_string(description, text.data(), static_cast<uint32_t>(text.size()));
}

KRO_Error UnReferenceProfileList(KROProfileList list) {
  delete reinterpret_cast<FakeList*>(list);
  --g_fake->lists_alive;
  ++g_fake->lists_released;
  return kKRO_Err_None;
}

template <class Fn>
QBXProc AsProc(Fn fn) {
  return reinterpret_cast<QBXProc>(fn);
}

}  // namespace

void FakeEngineLists::Install(corvane::qbx::Bridge& bridge) {
  g_fake = this;
  g_make_string = reinterpret_cast<KRO_MakeStringUTF16ProcPtr>(
      bridge.GetProc(KRO_INTERFACE_NAME, "MakeStringUTF16", "KRO_MakeStringUTF16Proc"));
  // A failed assertion returns from Install at once, leaving the list procs of the bridge
  // unreplaced.
  ASSERT_NE(g_make_string, nullptr);
  bridge.RegisterProc(KRO_INTERFACE_NAME, "MakeProfileList", "KRO_MakeProfileListProc2", AsProc(&MakeProfileList));
  bridge.RegisterProc(KRO_INTERFACE_NAME, "ProfileListCount", "KRO_ProfileListCountProc2", AsProc(&ProfileListCount));
  bridge.RegisterProc(KRO_INTERFACE_NAME, "ProfileListItemDescription", "KRO_ProfileListItemDescriptionProc2",
                      AsProc(&ProfileListItemDescription));
  bridge.RegisterProc(KRO_INTERFACE_NAME, "UnReferenceProfileList", "KRO_UnReferenceProfileListProc2",
                      AsProc(&UnReferenceProfileList));
}

FakeEngineLists::~FakeEngineLists() {
  EXPECT_EQ(lists_alive, 0) << "engine lists not given back";
  // Another fake may have been installed since; its pointer must survive this destructor.
  if (g_fake == this) g_fake = nullptr;
}

std::string SelectorName(uint32_t selector) {
  std::string name(4, ' ');
  // Takes the most significant byte first: 0x72537464 gives 0x72, 0x53, 0x74, 0x64, which reads
  // "rStd".
  for (int i = 0; i < 4; ++i) name[i] = static_cast<char>((selector >> (24 - 8 * i)) & 0xFF);
  return name;
}

}  // namespace plugin_test
