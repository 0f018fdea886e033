#pragma once
// Preview extraction: everything the rest of the program calls.
#include "jpeg_extractor/extract_preview.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/orient_jpeg.hpp"
#include "jpeg_extractor/preview_jpeg.hpp"
