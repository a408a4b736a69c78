// The module's JSON document model: values and the reader of UTF-16 text.
#pragma once

#include <json/reader.h>
#include <json/value.h>
