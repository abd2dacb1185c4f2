// "KROInterface2": the engine's proc table, slot by slot, with the method and proc names it is bound
// and published by, and the signatures of the procs that are called.
#pragma once

#include <cstddef>

#include "engine/KRO.h"
#include "host/QBX.h"

// Expands one list of methods into everything the engine binding needs: the numbered slots, the
// name pairs looked up at bind time, and the function types that give the untyped table entries
// their signatures. EnsureKROInterface passes the pairs to QBXBindProcs, which fills the table
// from slot 160 down to slot 0. KROInvoke then indexes that table by slot and casts the entry to
// one of the pointer types below. The cast is unchecked, so slot, name and signature must agree
// here.
#define KRO_INTERFACE_NAME "KROInterface2"
// One more than the last slot, 160. It sizes both the table and the name array and is the count
// given to QBXBindProcs, so it has to grow with the list. Binding is all or nothing: one proc that
// cannot be found, even one that is never called, makes the whole binding fail.
enum : std::size_t { kKROInterfaceProcCount = 161 };

// X(slot, method, proc-name suffix). The proc name is "KRO_" method suffix.
#define KRO_INTERFACE_METHODS(X)                                                                          \
  X(0, DefaultCallbacks, Proc2) X(1, Initialize, Proc2) X(2, InitializeEx, Proc2) X(3, Terminate, Proc2)  \
  X(4, GetOption, Proc2) X(5, SetOption, Proc2) X(6, SetPathToDirectCallExternalCMM, Proc2)               \
  X(7, GetDirectExternalCMMPath, Proc2) X(8, PurgeCaches, Proc2) X(9, BuildDatabase, Proc2)               \
  X(10, SetBuildDatabaseUserPrefs, Proc2) X(11, MakeProfileList, Proc2) X(12, ReferenceProfileList, Proc2) \
  X(13, UnReferenceProfileList, Proc2) X(14, ProfileListCount, Proc2)                                     \
  X(15, ProfileListItemDescription, Proc2) X(16, ProfileListItemCode, Proc2)                              \
  X(17, ProfileFromDescription, Proc2) X(18, ProfileFromCode, Proc2) X(19, OutputToInputCode, Proc2)      \
  X(20, EngineCount, Proc2) X(21, EngineInfo, Proc2) X(22, SetEngine, Proc2) X(23, ProfilesMatch, Proc2)  \
  X(24, QueryProfile, Proc2) X(25, MonitorProfile, Proc2) X(26, MainMonitorProfile, Proc2)                \
  X(27, MakeBufferProfile, Proc2) X(28, MakeRAMProfile, Proc2) X(29, ValidateProfileHeader, Proc2)        \
  X(30, MakeROMProfile, Proc2) X(31, ReferenceProfile, Proc2) X(32, UnReferenceProfile, Proc2)            \
  X(33, ProfileSize, Proc2) X(34, ProfileData, Proc2) X(35, ProfileInputCapable, Proc2)                   \
  X(36, ProfileOutputCapable, Proc2) X(37, GetProfileImageState, Proc2) X(38, ProfileColorSpace, Proc2)   \
  X(39, ProfileIntent, Proc2) X(40, SetProfileIntent, Proc2) X(41, ProfileDescription, Proc2)             \
  X(42, ProfilesEqual, Proc2) X(43, ProfileFileName, Proc2) X(44, ProfileCopyright, Proc2)                \
  X(45, ProfileHeader, Proc2) X(46, ProfileTagInfo, Proc2) X(47, ProfileCopyData, Proc2)                  \
  X(48, SetProfileTag, Proc2) X(49, MakeString, Proc2) X(50, ReferenceString, Proc2)                      \
  X(51, UnReferenceString, Proc2) X(52, StringASCII, Proc2) X(53, StringUnicode, Proc2)                   \
  X(54, MakeColorTransform, Proc2) X(55, MakeGamutTest, Proc2) X(56, ReferenceTransform, Proc2)           \
  X(57, UnReferenceTransform, Proc2) X(58, LoadTransform, Proc2) X(59, UnloadTransform, Proc2)            \
  X(60, TransformColorSpaces, Proc2) X(61, TransformComponents, Proc2) X(62, ApplyTransform, Proc2)       \
  X(63, ApplyGeneral, Proc2) X(64, ApplyTransformTS, Proc2) X(65, ApplyGeneralTS, Proc2)                  \
  X(66, ConcatTransforms, Proc2) X(67, MergeTransforms, Proc2) X(68, OptimizeTransform, Proc2)            \
  X(69, MakeCompressXYZ, Proc2) X(70, MakeExtractChannel, Proc2) X(71, MakeSubsetChannels, Proc2)         \
  X(72, MakeSpotMixerXYZ, Proc2) X(73, MakeAlphaMixerXYZ, Proc2) X(74, MakeCheckerMixerXYZ, Proc2)        \
  X(75, MakeNOPTransform, Proc2) X(76, MakeTableTransform, Proc2) X(77, MakeHDRTransform, Proc2)          \
  X(78, MakeCalRGB, Proc2) X(79, MakeCalRGBv4, Proc2) X(80, ExtractCalRGB, Proc2)                         \
  X(81, ExtractParametricCurve, Proc2) X(82, ExtractCalExactRGB, Proc2) X(83, MakeSimpleRGB, Proc2)       \
  X(84, ExtractSimpleRGB, Proc2) X(85, ExtractSimpleExactRGB, Proc2) X(86, ExtractGraphicsWhite, Proc2)   \
  X(87, MakeCalGray, Proc2) X(88, ExtractCalGray, Proc2) X(89, MakeCalBlack, Proc2)                       \
  X(90, ExtractCalBlack, Proc2) X(91, MakeCalLab, Proc2) X(92, ExtractCalLab, Proc2)                      \
  X(93, MakeCalCMYK, Proc2) X(94, MakeCallbackCMYK, Proc2) X(95, MakeCalCSA, Proc2)                       \
  X(96, ExtractCSA, Proc2) X(97, ExtractCRD, Proc2) X(98, MakeSettings, Proc2)                            \
  X(99, ReferenceSettings, Proc2) X(100, UnReferenceSettings, Proc2) X(101, GetSettingsProfile, Proc2)    \
  X(102, SetSettingsProfile, Proc2) X(103, GetSettingsString, Proc2) X(104, SetSettingsString, Proc2)     \
  X(105, GetSettingsUnsigned32, Proc2) X(106, SetSettingsUnsigned32, Proc2) X(107, LoadSettings, Proc2)   \
  X(108, SaveSettings, Proc2) X(109, MakePresetList, Proc2) X(110, ReferencePresetList, Proc2)            \
  X(111, UnReferencePresetList, Proc2) X(112, PresetListCount, Proc2) X(113, PresetListItemFile, Proc2)   \
  X(114, PresetFileToName, Proc2) X(115, PresetDirectory, Proc2) X(116, GetKROGlobals, Proc2)             \
  X(117, MakeNullWhiteXYZ, Proc2) X(118, MakeTintMixerXYZ, Proc2) X(119, ProfilesEquivalent, Proc2)       \
  X(120, SetProfileHeader, Proc2) X(121, StringLocalized, Proc2) X(122, FindDirectory, Proc2)             \
  X(123, QueryTransform, Proc2) X(124, ProfileID, Proc2) X(125, ProfileFromID, Proc2)                     \
  X(126, RestrictJPEG2000, Proc2) X(127, RestrictV2Profile, Proc2) X(128, ProfileFromJPXLabParams, Proc2) \
  X(129, MakeDPX, Proc2) X(130, ProfileColorants, Proc2) X(131, RegisterApplication, Proc)                \
  X(132, UnRegisterApplication, Proc) X(133, GetCentralConfigState, Proc) X(134, SetColorWorkflow, Proc)  \
  X(135, GetColorWorkflow, Proc) X(136, ApplicationCount, Proc) X(137, GetApplications, Proc)             \
  X(138, MakeCDMP, Proc2) X(139, ProfileOverRange, Proc2) X(140, MakeLinearRGB, Proc2)                    \
  X(141, MakePrinterProfileList, Proc) X(142, ExtractGamma, Proc2) X(143, SetQuarnColorDirectory, Proc)   \
  X(144, FindDirectoryU, Proc) X(145, LoadSettingsU, Proc) X(146, SaveSettingsU, Proc)                    \
  X(147, PresetListItemFileAndNameU, Proc) X(148, GetColorWorkflowU, Proc) X(149, SetColorWorkflowU, Proc) \
  X(150, MonitorProfileN, Proc) X(151, MakeStringUTF8, Proc) X(152, MakeStringUTF16, Proc)                \
  X(153, StringUTF8, Proc) X(154, StringUTF16, Proc) X(155, MakeDeviceLinkFromLUT, Proc)                  \
  X(156, MakeDeviceLinkFromLUTBuffer, Proc) X(157, GetMatrixRGBtoRGBOverRangeData, Proc2)                 \
  X(158, GetLUTTransformDomainBounds, Proc2) X(159, GetShaderCount, Proc2)                                \
  X(160, GetMatrixRGBtoRGBOverRangeShaderCount, Proc2)

// Slot numbers: kKROSlot_<method>.
enum KROSlot : std::size_t {
// Takes the number written in the list, while the name array below takes its order from the
// position in the list. Entries must therefore run in ascending order without gaps. If entries 11
// and 12 changed places, kKROSlot_MakeProfileList would still be 11, but table[11] would hold the
// ReferenceProfileList proc.
#define KRO_SLOT_ENUM(slot, method, suffix) kKROSlot_##method = slot,
  KRO_INTERFACE_METHODS(KRO_SLOT_ENUM)
#undef KRO_SLOT_ENUM
};

// One (method name, proc name) pair per slot, followed by a pair of empty strings.
typedef QBXProcNamePair KROProcNamePair;
// The suffix is part of the looked-up name: slot 11 gives {"MakeProfileList",
// "KRO_MakeProfileListProc2"}, slot 131 gives {"RegisterApplication",
// "KRO_RegisterApplicationProc"}. The binder goes by the count and starts at index 160, so it does
// not read the closing pair.
inline constexpr KROProcNamePair kKROInterfaceProcNames[kKROInterfaceProcCount + 1] = {
#define KRO_NAME_PAIR(slot, method, suffix) {#method, "KRO_" #method #suffix},
    KRO_INTERFACE_METHODS(KRO_NAME_PAIR)
#undef KRO_NAME_PAIR
    {"", ""}};

// Signatures of the procs that are called; every other slot is published as KRO_Error (*)(void).
typedef KRO_Error (*KRO_NotSupportedProcPtr)(void);
typedef KRO_Error (*KRO_BuildDatabaseProc2Ptr)(uint32_t flags, uint32_t reserved);
// KRO_CALL pastes this type name together from the method name, so the KRO_ prefix and Proc2Ptr
// ending must stay. The selector is one of the kKRO_List_ codes, and the list handed out belongs
// in a KROProfileListScope, filled through put().
typedef KRO_Error (*KRO_MakeProfileListProc2Ptr)(KROProfileList* list, uint32_t selector);
// Needed before a second owner takes the same handle: KROHandleScope cannot be copied and does not
// add references itself.
typedef KRO_Error (*KRO_ReferenceProfileListProc2Ptr)(KROProfileList list);
// KROHandleScope calls the UnReference procs through its own cast, KRO_Error (*)(Handle), not
// through these types. A changed parameter list has to be changed there as well.
typedef KRO_Error (*KRO_UnReferenceProfileListProc2Ptr)(KROProfileList list);
// The return value is the error code and the count comes back through the pointer, so check for 0
// before using it.
typedef KRO_Error (*KRO_ProfileListCountProc2Ptr)(KROProfileList list, uint32_t* count);
// Each successful call hands out a string to give back. In a loop over three items, one
// KROStringScope is enough, because put() releases the previous string before the next call.
typedef KRO_Error (*KRO_ProfileListItemDescriptionProc2Ptr)(KROProfileList list, uint32_t index, KROString* description);
// Takes an engine string, not characters, so text from elsewhere first goes through
// MakeStringUTF16. kKRO_Err_ProfileNotFound is the result for a description that no installed
// profile has.
typedef KRO_Error (*KRO_ProfileFromDescriptionProc2Ptr)(KROProfile* profile, KROString description);
// The size is 32 bits and KROInvoke converts arguments silently: a std::size_t of 4294967297 would
// arrive as 1. Check the range before the call.
typedef KRO_Error (*KRO_MakeBufferProfileProc2Ptr)(KROProfile* profile, const void* bytes, uint32_t byte_count);
typedef KRO_Error (*KRO_ReferenceProfileProc2Ptr)(KROProfile profile);
typedef KRO_Error (*KRO_UnReferenceProfileProc2Ptr)(KROProfile profile);
// Call this before ProfileData, which takes no buffer size and so cannot be told to stop early.
// The destination must hold at least the number of bytes reported here.
typedef KRO_Error (*KRO_ProfileSizeProc2Ptr)(KROProfile profile, uint32_t* byte_count);
// Writes exactly ProfileSize bytes.
typedef KRO_Error (*KRO_ProfileDataProc2Ptr)(KROProfile profile, void* destination);
typedef KRO_Error (*KRO_ProfileDescriptionProc2Ptr)(KROProfile profile, KROString* description);
typedef KRO_Error (*KRO_ReferenceStringProc2Ptr)(KROString string);
typedef KRO_Error (*KRO_UnReferenceStringProc2Ptr)(KROString string);
// Source and destination have the same type, so swapping them compiles and asks for the reverse
// conversion. The intent is a kKRO_Intent_ value. In the options only the first count pairs are
// meant to be filled, at most kKRO_Options_MaxPairs.
typedef KRO_Error (*KRO_MakeColorTransformProc2Ptr)(KROTransform* transform, KROProfile source, KROProfile destination,
                                                    uint32_t intent, const _t_KRO_Options* options);
typedef KRO_Error (*KRO_ReferenceTransformProc2Ptr)(KROTransform transform);
typedef KRO_Error (*KRO_UnReferenceTransformProc2Ptr)(KROTransform transform);
// Converts pixel_count pixels; the destination's alpha channel is left as found or overwritten.
typedef KRO_Error (*KRO_ApplyTransformProc2Ptr)(KROTransform transform, const void* source, void* destination,
                                                uint32_t pixel_count, uint32_t source_layout,
                                                uint32_t destination_layout, const _t_KRO_Options* options);
// Unlike the intent, the method is passed by address. An enumerator such as
// kKRO_HDR_HighlightCompression has none, so copy it into a uint32_t variable that lives through
// the call.
typedef KRO_Error (*KRO_MakeHDRTransformProc2Ptr)(KROTransform* transform, KROProfile source, KROProfile destination,
                                                  uint32_t intent, const uint32_t* method, const _t_KRO_Options* options);
// The kind is a code such as kKRO_DPX_GenericInput. The new profile is owned by the caller, as
// with MakeBufferProfile.
typedef KRO_Error (*KRO_MakeDPXProc2Ptr)(KROProfile* profile, uint32_t kind);
// Here the source comes first and the out-parameter second, the reverse of the other procs that
// make a profile.
typedef KRO_Error (*KRO_MakeLinearRGBProc2Ptr)(KROProfile source, KROProfile* linear, uint32_t flags);
// UTF-16 strings: a new string from code units; the code units of a string (borrowed while it lives).
typedef KRO_Error (*KRO_MakeStringUTF16ProcPtr)(KROString* string, const char16_t* units, uint32_t unit_count);
// This type and the one above end in ProcPtr, without the 2, so KRO_CALL cannot form their names;
// use KROInvoke with the type and slot. The count is in code units: a character outside the basic
// plane, such as U+1F600, counts as 2.
typedef KRO_Error (*KRO_StringUTF16ProcPtr)(KROString string, const char16_t** units, uint32_t* unit_count);
