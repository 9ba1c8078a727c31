#include "peer/admission.hpp"

namespace vovere::peer {

AdmissionClass admission_class(std::size_t tag) {
  // Control and request kinds pass the general limiter; relay data and hub traffic the media
  // limiter's bucket.
  if (tag <= 9 || (tag >= 11 && tag <= 14) || (tag >= 24 && tag <= 27))
    return AdmissionClass::General;
  return AdmissionClass::Media;
}

bool is_relay_tag(std::size_t tag) { return tag >= 5 && tag <= 12; }

}  // namespace vovere::peer
