// Callbacks the host hands to every command in PF_InData, and the basic suite.
#pragma once

#include "host/sdk/PF_Param.h"

// Interaction callbacks, by position. Every callback is called with the effect reference of PF_InData.
struct PF_InteractCallbacks {
  // 0: fill *param with the value of parameter index at the given time.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_ParamDef* param);
  // 1: give a checked-out parameter back.
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  // 2: declare a parameter during PF_Cmd_PARAMS_SETUP; index -1 appends. The host copies the definition
  // and the texts it points to.
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  // 3: non-zero when the user asked to stop.
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  // 4: progress; a non-zero result means stop, and is the code to return.
  PF_Err (*progress)(PF_ProgPtr effect_ref, A_long count, A_long total);
  // 5 to 11: not used by the module.
  void* reserved[7];
  // 12: register the module's string table. *table_var holds the table's address on entry and the
  // string-table context on success.
  PF_Err (*lstr_register)(uint64_t* table_var, A_long number);
  // 13: the text of one string, NUL-terminated, owned by the host, valid until the table is released.
  const char* (*lstr_get)(uint64_t context, A_long string_number, A_long reserved1, A_long reserved2);
  // 14: release the table registered with the context held by *context_var.
  void (*lstr_release)(uint64_t* context_var);
};

// Formatted print and string copy into module buffers. The formatted print writes at most 256 bytes
// (PF_MAX_EFFECT_MSG_LEN and the terminator); the string copy expects a destination large enough.
struct PF_ANSICallbacks {
  int (*sprintf)(char* buffer, const char* format, ...);
  char* (*strcpy)(char* dest, const char* src);
};

// Utility callbacks.
struct PF_UtilCallbacks {
  PF_Handle (*host_new_handle)(A_u_longlong size);    // null on failure
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  A_u_longlong (*host_get_handle_size)(PF_Handle handle);
  PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld* world);  // a world made by PF World Suite
  PF_ANSICallbacks ansi;
};

// The host's basic suite: every other suite is acquired from it by name and version.
typedef A_long SPErr;
struct SPBasicSuite {
  SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, A_long version);
  A_long (*IsEqual)(const char* token1, const char* token2);
  SPErr (*AllocateBlock)(size_t size, void** block);
  SPErr (*FreeBlock)(void* block);
  SPErr (*ReallocateBlock)(void* block, size_t new_size, void** new_block);
};
