#pragma once

// The plain values of the first-run setup.
#include "Onboarding/CommercialCredential.hpp"
#include "Onboarding/CommercialCredentialConfiguration.hpp"
#include "Runtime/CommercialDeliveryMode.hpp"
#include "Onboarding/CommercialOnboardingError.hpp"
#include "Onboarding/CommercialOnboardingSettings.hpp"
#include "Onboarding/CommercialOnboardingSnapshot.hpp"
#include "Onboarding/CommercialSetupRequest.hpp"
