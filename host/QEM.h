// The host's composition library: a composition and its color settings.
#pragma once

#include <boost/shared_ptr.hpp>

#include "host/CorvaneAPI.h"
#include "host/OCH.h"

// A composition's color settings.
struct PF_ColorSettings {
  OCH_KRO_WorkingGamma workingGamma;   // used when no working space is set
  Pelkit::UTF16String workingSpace;    // description of the working-space profile; empty for none
  bool sceneReferredCompensation;      // the project's scene-referred profile compensation switch
};

// The host's composition object. The composition handle of "KXGP Layer Suite" points at one.
class CORVANE_API QEM_CompItem {
 public:
  boost::shared_ptr<PF_ColorSettings> GetColorSettings() const;   // a copy of the current settings

 protected:
  QEM_CompItem();
  virtual ~QEM_CompItem();
  QEM_CompItem(const QEM_CompItem&) = delete;
  QEM_CompItem& operator=(const QEM_CompItem&) = delete;
  void SetColorSettings(const PF_ColorSettings& settings);

 private:
  boost::shared_ptr<PF_ColorSettings> settings_;
};
