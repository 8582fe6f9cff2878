#pragma once
// SOCI with the two back-ends the tenant database speaks. Debian's SOCI is
// configured with Boost, which only adds header-side conversions for Boost
// types this program never binds; they are switched off so that Boost is not
// needed to build.

#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
