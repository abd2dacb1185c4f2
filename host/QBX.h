// The host's interface bridge as clients see it: procedures looked up by three names
// (interface, method, proc), bridge errors, string atoms, memory and containers.
// A bridge proc that can fail returns a QBXError: null means success, anything else is a new
// reference to an error object that the receiver gives back with the error interface's Release.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*QBXProc)(void);
typedef struct QBXErrorRec* QBXError;
typedef struct QBXStringAtomRec* QBXStringAtom;   // interned, reference-counted text
typedef struct QBXContainerRec* QBXContainer;

// The lookup entry: the proc registered under the three names, or null.
typedef QBXProc (*QBXGetProcEntry)(const char* interface_name, const char* method_name, const char* proc_name);

// A bridge instance: at (instance + GetOffsetToPrimaryInstance()) lies its primary part.
struct QBXPrimaryInstance {
  const void* container;        // the container the instance was registered in
  const char* interface_name;   // interned NUL-terminated name of the instance's interface
};

// Core procs: interface "QBX", method and proc name equal to the text given.
typedef QBXError (*QBXRegisterProcAddressProc)(const char* interface_name, const char* method_name,
                                               const char* proc_name, QBXProc proc);
typedef void (*QBXReportErrorProc)(const char* message);
typedef QBXError (*QBXUnregisterInterfaceProc)(const char* interface_name);   // bumps the unregister count
typedef const uint32_t* (*QBXGetUnregisterCountAddrProc)(void);
typedef int32_t (*QBXIsMultiThreadedProc)(void);

#define QBX_CORE_INTERFACE "QBX"
#define QBX_CORE_PROCS(X)         \
  X(QBXRegisterProcAddress)       \
  X(QBXReportError)               \
  X(QBXUnregisterInterface)       \
  X(QBXGetUnregisterCountAddr)    \
  X(QBXIsMultiThreaded)

// "QBXContainerInterface", in slot order: X(slot, method name, proc name, signature).
typedef QBXError (*QBXNewFullContainerProc)(QBXContainer* out, QBXStringAtom signature, int32_t flags);
typedef QBXError (*QBXNewContainerProc)(QBXContainer* out);
typedef QBXError (*QBXCloneContainerProc)(QBXContainer* out, QBXContainer source);
typedef void (*QBXAddRefContainerProc)(QBXContainer container);
typedef void (*QBXReleaseContainerProc)(QBXContainer container);
typedef void (*QBXDecrementWithoutDeleteProc)(QBXContainer container);
typedef void (*QBXDeleteUnownedContainerProc)(QBXContainer container);
typedef QBXError (*QBXRegisterInterfaceProc)(QBXContainer container, QBXStringAtom interface_name,
                                             QBXStringAtom method_name, QBXStringAtom proc_name, QBXProc proc);
// Makes a new instance of an interface in the container; *instance receives its address.
typedef QBXError (*QBXRegisterInstanceProc)(QBXContainer container, QBXStringAtom interface_name, void** instance);
// The proc of an instance's interface; with not_required set, a missing proc gives null without an error.
typedef QBXError (*QBXGetMethodProc)(QBXProc* out, const void* instance, QBXStringAtom method_name,
                                     QBXStringAtom proc_name, int32_t not_required);
typedef QBXError (*QBXGetParentMethodProc)(QBXProc* out, const void* instance, QBXStringAtom method_name,
                                           QBXStringAtom proc_name);
typedef QBXError (*QBXGetInstanceProc)(void** out, QBXContainer container, QBXStringAtom interface_name);
typedef QBXError (*QBXNGetInstanceProc)(void** out, QBXContainer container, QBXStringAtom interface_name, uint32_t n);
typedef QBXError (*QBXGetSignatureProc)(QBXContainer container, QBXStringAtom* out);
typedef int32_t* (*QBXGetRefCountAddrProc)(QBXContainer container);
typedef int32_t (*QBXGetOffsetToPrimaryInstProc)(void);

#define QBX_CONTAINER_INTERFACE "QBXContainerInterface"
#define QBX_CONTAINER_PROCS(X)                                                              \
  X(0, NewFullContainer, QBXNewFullContainerV5Proc, QBXNewFullContainerProc)                \
  X(1, NewContainer, QBXNewContainerV2Proc, QBXNewContainerProc)                            \
  X(2, CloneContainer, QBXCloneContainerProc, QBXCloneContainerProc)                        \
  X(3, AddRef, QBXAddRefContainerV2Proc, QBXAddRefContainerProc)                            \
  X(4, Release, QBXReleaseContainerProc, QBXReleaseContainerProc)                           \
  X(5, DecrementWithoutDelete, QBXDecrementWithoutDeleteProc, QBXDecrementWithoutDeleteProc) \
  X(6, DeleteUnownedContainer, QBXDeleteUnownedContainerProc, QBXDeleteUnownedContainerProc) \
  X(7, RegisterInterface, QBXRegisterInterfaceV2Proc, QBXRegisterInterfaceProc)             \
  X(8, RegisterInstance, QBXRegisterInstanceV2Proc, QBXRegisterInstanceProc)                \
  X(9, GetMethod, QBXGetMethodV3Proc, QBXGetMethodProc)                                     \
  X(10, GetParentMethod, QBXGetParentMethodV2Proc, QBXGetParentMethodProc)                  \
  X(11, GetInstance, QBXGetInstanceProc, QBXGetInstanceProc)                                \
  X(12, NGetInstance, QBXNGetInstanceProc, QBXNGetInstanceProc)                             \
  X(13, GetSignature, QBXGetSignatureProc, QBXGetSignatureProc)                             \
  X(14, DebugGetRefCountAddr, QBXGetRefCountAddrProc, QBXGetRefCountAddrProc)               \
  X(15, GetOffsetToPrimaryInstance, QBXGetOffsetToPrimaryInstProc, QBXGetOffsetToPrimaryInstProc)

// "QBXErrorInterface".
typedef QBXError (*QBXNewErrorProc)(const char* message, const char* component, uint32_t id, void* reserved1,
                                    void* reserved2);   // null only when out of memory
typedef QBXError (*QBXGetCoreErrorProc)(uint32_t index);  // a new reference; 0 generic, 1 out of memory ("ZRT", ID 1)
typedef void (*QBXErrorAddRefProc)(QBXError error);
typedef void (*QBXErrorReleaseProc)(QBXError error);
typedef QBXStringAtom (*QBXErrorGetMessageProc)(QBXError error);    // borrowed from the error
typedef QBXStringAtom (*QBXErrorGetComponentProc)(QBXError error);  // borrowed from the error
typedef uint32_t (*QBXErrorGetIDProc)(QBXError error);
typedef QBXError (*QBXGetErrorInfoProc)(QBXError error, const void** info);

#define QBX_ERROR_INTERFACE "QBXErrorInterface"
#define QBX_ERROR_PROCS(X)                                            \
  X(0, NewError, QBXNewErrorProc, QBXNewErrorProc)                    \
  X(1, GetCoreError, QBXGetCoreErrorProc, QBXGetCoreErrorProc)        \
  X(2, AddRef, QBXErrorAddRefProcV2, QBXErrorAddRefProc)              \
  X(3, Release, QBXErrorReleaseProc, QBXErrorReleaseProc)             \
  X(4, GetErrorMessage, QBXErrorGetMessageProc, QBXErrorGetMessageProc) \
  X(5, GetComponent, QBXErrorGetComponentProc, QBXErrorGetComponentProc) \
  X(6, GetID, QBXErrorGetIDProc, QBXErrorGetIDProc)                   \
  X(7, GetErrorInfo, QBXGetErrorInfoProc, QBXGetErrorInfoProc)

// "QBXStringInterface".
typedef QBXStringAtom (*QBXNewStringAtomProc)(const char* text);   // a new reference
typedef void (*QBXDeleteStringAtomProc)(QBXStringAtom atom);        // gives one reference back
typedef const char* (*QBXGetCStringProc)(QBXStringAtom atom);       // "" for null
typedef void (*QBXAddRefStringAtomProc)(QBXStringAtom atom);

#define QBX_STRING_INTERFACE "QBXStringInterface"
#define QBX_STRING_PROCS(X)                                              \
  X(0, NewStringAtom, QBXNewStringAtomProc, QBXNewStringAtomProc)        \
  X(1, DeleteStringAtom, QBXDeleteStringAtomProc, QBXDeleteStringAtomProc) \
  X(2, GetCString, QBXGetCStringProc, QBXGetCStringProc)                 \
  X(3, AddRef, QBXAddRefStringAtomProc, QBXAddRefStringAtomProc)

// "QBXMemoryInterface".
typedef void* (*QBXMemAllocProc)(size_t size);
typedef void* (*QBXMemReallocProc)(void* block, size_t size);
typedef void (*QBXMemFreeProc)(void* block);
typedef size_t (*QBXMemGetBlockSizeProc)(const void* block);

#define QBX_MEMORY_INTERFACE "QBXMemoryInterface"
#define QBX_MEMORY_PROCS(X)                                          \
  X(0, Alloc, QBXMemAllocProc, QBXMemAllocProc)                      \
  X(1, Realloc, QBXMemReallocProc, QBXMemReallocProc)                \
  X(2, Free, QBXMemFreeProc, QBXMemFreeProc)                         \
  X(3, GetBlockSize, QBXMemGetBlockSizeProc, QBXMemGetBlockSizeProc)

// One entry of a binding table: the method and proc names that fill one slot of a proc table.
// A binding table ends with a pair of empty strings.
struct QBXProcNamePair {
  const char* method;
  const char* proc;
};

// The bridge's own client-side data interfaces (one proc table per instance), X(slot, method, proc, signature).
// A data store hands out its one block of bytes (borrowed while the instance lives).
typedef QBXError (*QBXDataStoreGetBlockProc)(const void* instance, const void** block, size_t* size);
// A sized data store tells its byte count.
typedef QBXError (*QBXSizedDataStoreGetSizeProc)(const void* instance, uint64_t* size);
// A data block stream hands out consecutive blocks (a null block at the end) and can start over.
typedef QBXError (*QBXDataBlockStreamGetNextBlockProc)(const void* instance, const void** block, size_t* size);
typedef QBXError (*QBXDataBlockStreamRewindProc)(const void* instance);

#define QBX_DATA_STORE_INTERFACE "QBXDataStoreInterface"
#define QBX_DATA_STORE_PROCS(X) X(0, GetBlock, QBXDataStoreGetBlockProcV2, QBXDataStoreGetBlockProc)
#define QBX_SIZED_DATA_STORE_INTERFACE "QBXSizedDataStoreInterface"
#define QBX_SIZED_DATA_STORE_PROCS(X) X(0, GetSize, QBXSizedDataStoreGetSizeProc, QBXSizedDataStoreGetSizeProc)
#define QBX_DATA_BLOCK_STREAM_INTERFACE "QBXDataBlockStreamInterface"
#define QBX_DATA_BLOCK_STREAM_PROCS(X)                                                               \
  X(0, GetNextBlock, QBXDataBlockStreamGetNextBlockProc, QBXDataBlockStreamGetNextBlockProc)         \
  X(1, Rewind, QBXDataBlockStreamRewindProc, QBXDataBlockStreamRewindProc)

// Stream interfaces whose client-side tables the bridge client keeps (2, 2 and 3 procs a table).
#define QBX_SIMPLE_STREAM_INTERFACE "QBXSimpleStreamInterface"
#define QBX_REWINDABLE_STREAM_INTERFACE "QBXRewindableStreamInterface"
#define QBX_POSITIONABLE_STREAM_INTERFACE "QBXPositionableStreamInterface"
enum : uint32_t {
  kQBXSimpleStreamProcCount = 2,
  kQBXRewindableStreamProcCount = 2,
  kQBXPositionableStreamProcCount = 3,
};
