#include "host/QEM.h"

#include <boost/make_shared.hpp>

QEM_CompItem::QEM_CompItem()
    : settings_(boost::make_shared<PF_ColorSettings>(PF_ColorSettings{OCH_KRO_WorkingGamma_2_2, {}, true})) {}

QEM_CompItem::~QEM_CompItem() = default;

// Settings are swapped as a whole; readers take a copy, so renders on other threads never see a torn value.
boost::shared_ptr<PF_ColorSettings> QEM_CompItem::GetColorSettings() const {
  boost::shared_ptr<PF_ColorSettings> current = boost::atomic_load(&settings_);
  return boost::make_shared<PF_ColorSettings>(*current);
}

void QEM_CompItem::SetColorSettings(const PF_ColorSettings& settings) {
  boost::atomic_store(&settings_, boost::make_shared<PF_ColorSettings>(settings));
}
