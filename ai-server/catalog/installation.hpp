#pragma once
// What start-up uses of installation: the core catalog rules.
#include "ai-core/catalog/catalog_rules.hpp"
