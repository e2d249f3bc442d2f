// The PTX texts the generator fills in (ptx_templates.cpp).
#pragma once

namespace cuda_backend::ptx_templates {

extern const char *const kHeader;
extern const char *const kMatmul;
extern const char *const kElementwise;
extern const char *const kFma;
extern const char *const kReduction;
extern const char *const kStencil;

}  // namespace cuda_backend::ptx_templates
