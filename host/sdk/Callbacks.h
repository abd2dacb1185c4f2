// Callbacks the host hands to every command in PF_InData, and the basic suite.
#pragma once

#include "host/sdk/Params.h"

// Interaction callbacks, by position. Every callback is called with the effect reference of PF_InData.
struct InteractCallbacks {
  // 0: fill *param with the value of parameter index at the given time.
  PF_Err (*check_out_param)(EffectRef effect, ParamIndex index, int32_t time, int32_t time_step,
                            uint32_t time_scale, PF_ParamDef* param);
  // 1: give a checked-out parameter back.
  PF_Err (*check_in_param)(EffectRef effect, PF_ParamDef* param);
  // 2: declare a parameter during PF_Cmd_PARAMS_SETUP; index -1 appends. The host copies the definition
  // and the texts it points to.
  PF_Err (*add_param)(EffectRef effect, ParamIndex index, PF_ParamDef* def);
  // 3: non-zero when the user asked to stop.
  PF_Err (*should_stop)(EffectRef effect);
  // 4: progress; a non-zero result means stop, and is the code to return.
  PF_Err (*progress)(EffectRef effect, int32_t count, int32_t total);
  // 5 to 11: not used by the module.
  void* unused[7];
  // 12: register the module's string table. *table_var holds the table's address on entry and the
  // string-table context on success.
  PF_Err (*lstr_register)(uint64_t* table_var, int32_t number);
  // 13: the text of one string, NUL-terminated, owned by the host, valid until the table is released.
  const char* (*lstr_get)(uint64_t context, int32_t string_number, int32_t zero1, int32_t zero2);
  // 14: release the table registered with the context held by *context_var.
  void (*lstr_release)(uint64_t* context_var);
};

// Formatted print and string copy into module buffers. The formatted print writes at most 256 bytes
// (kMessageTextChars and the terminator); the string copy expects a destination large enough.
struct TextCallbacks {
  int (*format)(char* buffer, const char* format, ...);
  char* (*copy)(char* dest, const char* src);
};

// Utility callbacks.
struct UtilityCallbacks {
  HostHandle (*new_handle)(uint64_t size);    // null on failure
  void* (*lock_handle)(HostHandle handle);
  void (*unlock_handle)(HostHandle handle);
  void (*dispose_handle)(HostHandle handle);
  uint64_t (*handle_size)(HostHandle handle);
  PF_Err (*dispose_world)(EffectRef effect, PF_EffectWorld* world);  // a world made by "PF World Suite"
  TextCallbacks text;
};

// The host's basic suite: every other suite is acquired from it by name and version. Both functions
// give 0 on success.
struct BasicSuite {
  int32_t (*acquire)(const char* name, int32_t version, const void** suite);
  int32_t (*release)(const char* name, int32_t version);
};
