// kel:facade
// The embedded database: what code outside the database uses (the database handle, transactions,
// tables, key and value types, errors).
#pragma once

#include "halv/src/database.h"
