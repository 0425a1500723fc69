// The time-settings, catalog and clock endpoints.
#include "remote/handlers.h"

namespace trellick::remote {

// /api/config: GET reads the time settings, POST changes them, other methods 400.
void configHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

// /api/ntp-status: GET tells whether chrony is synchronised to a source, other methods 400.
void syncStatusHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

// /api/config/catalog: the settings catalog.
void configCatalogHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

// /api/datetime: GET reads the host clock, other methods set it.
void dateTimeHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

// /api/synchronize-time: whether the host clock reports itself synchronised.
void synchronizeTimeHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

}  // namespace trellick::remote
