#include "assinatura/token/error.hpp"

#include "comum/text.hpp"

namespace chancela::token {

TokenError TokenError::pkcs11(std::string_view function, CK_RV rv) {
    TokenError error;
    error.function_ = function;
    error.rv_ = rv;
    return error;
}

TokenError TokenError::message(std::string text) {
    TokenError error;
    error.message_ = std::move(text);
    return error;
}

std::string TokenError::text() const {
    if (function_.empty()) {
        return message_;
    }
    return format("{}: PKCS11 error: {}", function_, ckr_description(rv_));
}

std::string_view ckr_description(CK_RV rv) {
    // No default: the compiler names any standard value left out. Vendor values fall through.
    switch (static_cast<CK_RV_CODE>(rv)) {
    case CKR_OK:
        return "The function executed successfully.";
    case CKR_CANCEL:
        return "The application's callback asked the library to cancel the function.";
    case CKR_HOST_MEMORY:
        return "The computer that the Cryptoki library is running on has insufficient memory to "
               "perform the requested function.";
    case CKR_SLOT_ID_INVALID:
        return "The specified slot ID is not valid.";
    case CKR_GENERAL_ERROR:
        break;
    case CKR_FUNCTION_FAILED:
        return "The requested function could not be performed.";
    case CKR_ARGUMENTS_BAD:
        return "The arguments supplied to the Cryptoki function were in some way not appropriate.";
    case CKR_NO_EVENT:
        return "No new slot events occurred since the last call to C_WaitForSlotEvent.";
    case CKR_NEED_TO_CREATE_THREADS:
        return "The library cannot create its own threads and may not use the operating "
               "system's threads.";
    case CKR_CANT_LOCK:
        return "The type of locking requested by the application is not available.";
    case CKR_ATTRIBUTE_READ_ONLY:
        return "An attempt was made to set a value for an attribute which may not be set or "
               "modified.";
    case CKR_ATTRIBUTE_SENSITIVE:
        return "The value of the attribute cannot be revealed because the object is sensitive "
               "or unextractable.";
    case CKR_ATTRIBUTE_TYPE_INVALID:
        return "An invalid attribute type was specified in a template.";
    case CKR_ATTRIBUTE_VALUE_INVALID:
        return "An invalid value was specified for a particular attribute in a template.";
    case CKR_ACTION_PROHIBITED:
        return "The action may not be taken because of a policy restriction on the object.";
    case CKR_DATA_INVALID:
        return "The plaintext input data to a cryptographic operation is invalid.";
    case CKR_DATA_LEN_RANGE:
        return "The plaintext input data to a cryptographic operation has a bad length.";
    case CKR_DEVICE_ERROR:
        return "Some problem has occurred with the token and/or slot.";
    case CKR_DEVICE_MEMORY:
        return "The token does not have sufficient memory to perform the requested function.";
    case CKR_DEVICE_REMOVED:
        return "The token was removed from its slot during the execution of the function.";
    case CKR_ENCRYPTED_DATA_INVALID:
        return "An encrypted input to a decryption operation is invalid ciphertext.";
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
        return "The ciphertext input to a decryption operation has an inappropriate length.";
    case CKR_FUNCTION_CANCELED:
        return "The function was canceled in mid-execution.";
    case CKR_FUNCTION_NOT_PARALLEL:
        return "There is currently no function executing in parallel in the specified session.";
    case CKR_FUNCTION_NOT_SUPPORTED:
        return "The requested function is not supported by this Cryptoki library.";
    case CKR_KEY_HANDLE_INVALID:
        return "The specified key handle is not valid.";
    case CKR_KEY_SIZE_RANGE:
        return "The supplied key's size is outside the range of key sizes that the mechanism can "
               "handle.";
    case CKR_KEY_TYPE_INCONSISTENT:
        return "The specified key is not the correct type of key to use with the specified "
               "mechanism.";
    case CKR_KEY_NOT_NEEDED:
        return "An extraneous key was supplied to C_SetOperationState.";
    case CKR_KEY_CHANGED:
        return "One of the keys specified is not the same key that was being used in the "
               "original saved session.";
    case CKR_KEY_NEEDED:
        return "The session state cannot be restored because C_SetOperationState needs to be "
               "supplied with one or more keys.";
    case CKR_KEY_INDIGESTIBLE:
        return "The value of the specified key cannot be digested.";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        return "The key's attributes do not allow it to be used for this cryptographic purpose.";
    case CKR_KEY_NOT_WRAPPABLE:
        return "The key cannot be wrapped.";
    case CKR_KEY_UNEXTRACTABLE:
        return "The specified private or secret key cannot be wrapped because it is not "
               "extractable.";
    case CKR_MECHANISM_INVALID:
        return "An invalid mechanism was specified to the cryptographic operation.";
    case CKR_MECHANISM_PARAM_INVALID:
        return "Invalid parameters were supplied to the mechanism specified to the cryptographic "
               "operation.";
    case CKR_OBJECT_HANDLE_INVALID:
        return "The specified object handle is not valid.";
    case CKR_OPERATION_ACTIVE:
        return "There is already an active operation which prevents Cryptoki from activating the "
               "specified operation.";
    case CKR_OPERATION_NOT_INITIALIZED:
        return "There is no active operation of an appropriate type in the specified session.";
    case CKR_PIN_INCORRECT:
        return "The specified PIN is incorrect, i.e., does not match the PIN stored on the token.";
    case CKR_PIN_INVALID:
        return "The specified PIN has invalid characters in it.";
    case CKR_PIN_LEN_RANGE:
        return "The specified PIN is too long or too short.";
    case CKR_PIN_EXPIRED:
        return "The specified PIN has expired.";
    case CKR_PIN_LOCKED:
        return "The specified PIN is locked, and cannot be used.";
    case CKR_SESSION_CLOSED:
        return "The session was closed during the execution of the function.";
    case CKR_SESSION_COUNT:
        return "The token has too many sessions already open.";
    case CKR_SESSION_HANDLE_INVALID:
        return "The specified session handle was invalid at the time that the function was "
               "invoked.";
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
        return "The specified token does not support parallel sessions.";
    case CKR_SESSION_READ_ONLY:
        return "The desired action cannot be accomplished in a read-only session.";
    case CKR_SESSION_EXISTS:
        return "A session with the token is already open, and so the token cannot be "
               "initialized.";
    case CKR_SESSION_READ_ONLY_EXISTS:
        return "A read-only session already exists, and so the SO cannot be logged in.";
    case CKR_SESSION_READ_WRITE_SO_EXISTS:
        return "A read/write SO session already exists, and so a read-only session cannot be "
               "opened.";
    case CKR_SIGNATURE_INVALID:
        return "The provided signature/MAC is invalid.";
    case CKR_SIGNATURE_LEN_RANGE:
        return "The provided signature/MAC is invalid solely on the basis of its length.";
    case CKR_TEMPLATE_INCOMPLETE:
        return "The template specified for creating an object lacks some necessary attributes.";
    case CKR_TEMPLATE_INCONSISTENT:
        return "The template specified for creating an object has conflicting attributes.";
    case CKR_TOKEN_NOT_PRESENT:
        return "The token was not present in its slot at the time that the function was invoked.";
    case CKR_TOKEN_NOT_RECOGNIZED:
        return "The Cryptoki library and/or slot does not recognize the token in the slot.";
    case CKR_TOKEN_WRITE_PROTECTED:
        return "The requested action could not be performed because the token is "
               "write-protected.";
    case CKR_UNWRAPPING_KEY_HANDLE_INVALID:
        return "The key handle specified to be used to unwrap another key is not valid.";
    case CKR_UNWRAPPING_KEY_SIZE_RANGE:
        return "The size of the unwrapping key is outside the range the mechanism can handle.";
    case CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT:
        return "The type of the unwrapping key is not consistent with the unwrapping mechanism.";
    case CKR_USER_ALREADY_LOGGED_IN:
        return "The specified user cannot be logged into the session, because it is already "
               "logged into the session.";
    case CKR_USER_NOT_LOGGED_IN:
        return "The desired action cannot be performed because the appropriate user is not "
               "logged in.";
    case CKR_USER_PIN_NOT_INITIALIZED:
        return "The normal user's PIN has not yet been initialized with C_InitPIN.";
    case CKR_USER_TYPE_INVALID:
        return "An invalid value was specified as a CK_USER_TYPE.";
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
        return "The specified user cannot be logged into the session, because another user is "
               "already logged into the session.";
    case CKR_USER_TOO_MANY_TYPES:
        return "More distinct users would be logged into the token than it permits.";
    case CKR_WRAPPED_KEY_INVALID:
        return "The provided wrapped key is not valid.";
    case CKR_WRAPPED_KEY_LEN_RANGE:
        return "The provided wrapped key is invalid solely on the basis of its length.";
    case CKR_WRAPPING_KEY_HANDLE_INVALID:
        return "The key handle specified to be used to wrap another key is not valid.";
    case CKR_WRAPPING_KEY_SIZE_RANGE:
        return "The size of the wrapping key is outside the range the mechanism can handle.";
    case CKR_WRAPPING_KEY_TYPE_INCONSISTENT:
        return "The type of the wrapping key is not consistent with the wrapping mechanism.";
    case CKR_RANDOM_SEED_NOT_SUPPORTED:
        return "The token's random number generator does not accept seeding from an "
               "application.";
    case CKR_RANDOM_NO_RNG:
        return "The specified token does not have a random number generator.";
    case CKR_DOMAIN_PARAMS_INVALID:
        return "Invalid or unsupported domain parameters were supplied to the function.";
    case CKR_CURVE_NOT_SUPPORTED:
        return "The specified curve is not supported by this token.";
    case CKR_BUFFER_TOO_SMALL:
        return "The output of the function is too large to fit in the supplied buffer.";
    case CKR_SAVED_STATE_INVALID:
        return "The supplied saved cryptographic operations state is invalid.";
    case CKR_INFORMATION_SENSITIVE:
        return "The information requested could not be obtained because the token considers it "
               "sensitive.";
    case CKR_STATE_UNSAVEABLE:
        return "The cryptographic operations state of the specified session cannot be saved.";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return "The Cryptoki library has not yet been initialized by a call to C_Initialize.";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED:
        return "C_Initialize was called while the Cryptoki library was already initialized.";
    case CKR_MUTEX_BAD:
        return "A mutex object passed to a mutex-handling function was not valid.";
    case CKR_MUTEX_NOT_LOCKED:
        return "The mutex supplied to the mutex-unlocking function was not locked.";
    case CKR_NEW_PIN_MODE:
        return "The token requires a new PIN to be set.";
    case CKR_NEXT_OTP:
        return "The token requires the next one-time password.";
    case CKR_EXCEEDED_MAX_ITERATIONS:
        return "An iterative algorithm failed because it exceeded the maximum number of "
               "iterations permitted.";
    case CKR_FIPS_SELF_TEST_FAILED:
        return "A FIPS 140-2 power-up self-test or conditional self-test failed.";
    case CKR_LIBRARY_LOAD_FAILED:
        return "The Cryptoki library could not load a dependent shared library.";
    case CKR_PIN_TOO_WEAK:
        return "The specified PIN is too weak so that it could be easy to guess.";
    case CKR_PUBLIC_KEY_INVALID:
        return "The public key fails a public key validation.";
    case CKR_FUNCTION_REJECTED:
        return "The signature request is rejected by the user.";
    }
    return "Some horrible, unrecoverable error has occurred.";
}

} // namespace chancela::token
