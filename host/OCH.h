// The host's color library: engine error check, default options, string conversion and profile objects.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>

#include "engine/KRO.h"
#include "host/CorvaneAPI.h"
#include "host/Pelkit.h"

// Returns on 0; otherwise throws OCH_KROException carrying the code.
CORVANE_API void OCH_KRO_ETX(KRO_Error error);

// The exception OCH_KRO_ETX throws: what() names the engine error in a full sentence.
class CORVANE_API OCH_KROException : public std::exception {
 public:
  explicit OCH_KROException(KRO_Error error) noexcept;
  const char* what() const noexcept override;
  KRO_Error code() const noexcept { return code_; }

 private:
  KRO_Error code_;
  char message_[160];
};

// The host's default engine options (a copy). Carries an 'rndr' pair with the project's
// scene-referred compensation switch. reserved must be null.
CORVANE_API _t_KRO_Options OCH_GetDefaultKROOptions(bool* reserved);

// A new engine string the caller gives back with UnReferenceString.
CORVANE_API void OCH_KRO_UTF16StringToKroString(const Pelkit::UTF16String& text, KROString* string);
// A UTF-16 copy of an engine string; the handle stays the caller's.
CORVANE_API Pelkit::UTF16String OCH_KROStringToUTF16String(KROString string);

// A profile's identity: the MD5 of its ICC bytes as ICC profile IDs are computed.
struct _t_KRO_ID {
  uint8_t bytes[16];
};
CORVANE_API extern const _t_KRO_ID KRO_EmptyProfile_ID;   // all zero: the empty profile
CORVANE_API bool OCH_EqualKROIDs(const _t_KRO_ID& a, const _t_KRO_ID& b) noexcept;

// A profile object: owns one reference of an engine profile (or none: the empty profile).
class CORVANE_API OCH_KRO_Profile {
 public:
  explicit OCH_KRO_Profile(KROProfile profile);   // adopts the reference; null is the empty profile
  ~OCH_KRO_Profile();
  OCH_KRO_Profile(const OCH_KRO_Profile&) = delete;
  OCH_KRO_Profile& operator=(const OCH_KRO_Profile&) = delete;

  _t_KRO_ID GetID() const;                 // KRO_EmptyProfile_ID for the empty profile
  Pelkit::UTF16String GetName() const;     // the description; empty for the empty profile
  KROProfile GetProfile() const noexcept { return profile_; }   // borrowed

 private:
  KROProfile profile_;
};
typedef boost::shared_ptr<OCH_KRO_Profile> OCH_KRO_ProfilePtr;

// Working gamma of a project.
enum OCH_KRO_WorkingGamma : int32_t {
  OCH_KRO_WorkingGamma_2_2 = 0,   // default profile "sRGB IEC61966-2.1"
  OCH_KRO_WorkingGamma_2_4 = 1,   // default profile "Rec. ITU-R BT.709 (gamma 2.4)"
};

CORVANE_API OCH_KRO_ProfilePtr OCH_KRO_GetDefaultProfile(OCH_KRO_WorkingGamma gamma);

// A pool of profiles already made; the module always passes an empty one.
class OCH_KRO_ProfilePool;
typedef boost::shared_ptr<OCH_KRO_ProfilePool> OCH_KRO_ProfilePoolPtr;

// The installed (or built-in) profile with exactly that description; throws OCH_KROException when
// there is none.
CORVANE_API OCH_KRO_ProfilePtr OCH_KRO_GetProfileFromDescription(const Pelkit::UTF16String& description,
                                                                 const OCH_KRO_ProfilePoolPtr& pool,
                                                                 bool search_all);
