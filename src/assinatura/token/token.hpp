#pragma once

// The token layer in one include. A token flow, step by step:
//   auto path = detectar_biblioteca_pkcs11(service_pkcs11_modules());
//   auto pin = copy_pin_token();
//   auto module = inicializar_pkcs11(*path);
//   auto match = buscar_certificado_e_chave(*module, *pin, serial);
//   auto signature = sign_digest_with_token(match->session, match->key, digest);
// then release the match (C_Logout unless a call failed, C_CloseSession) before the module
// (C_Finalize, unload).

#include "assinatura/token/discovery.hpp"
#include "assinatura/token/error.hpp"
#include "assinatura/token/lookup.hpp"
#include "assinatura/token/pin_token.hpp"
#include "assinatura/token/session.hpp"
