// The web-service calls of the account pages: sign-up, e-mail codes, the forgotten password and
// the account's profile, contact details, password and sessions (the profile read and the
// devices are the shared calls of api/service.ts).

import type { ApiClient } from '../api/client';
import type { DeviceRecord } from '../api/device';
import type { SignInAnswer } from '../api/session';

export interface SignupForm {
  fullName: string;
  email: string;
  phone: { country: string; e164: string };
  password: string;
  consents: { terms: boolean; privacy: boolean; marketing: boolean };
  locale: string;
  timezone: string;
  device: DeviceRecord;
}

export type SignupAnswer = Partial<SignInAnswer> & { nextStep?: string; email?: string };

export interface Profile {
  id: string;
  name: string;
  email: string;
  language?: string;
  country?: string;
  phone?: { country: string; e164: string } | null;
  [key: string]: unknown;
}

export interface AccountDevice {
  id: string;
  name: string;
  os?: string;
  launcher?: string;
  lastSeenAt?: string;
  active?: boolean;
  current?: boolean;
}

export function accountCalls(api: ApiClient) {
  return {
    signup: (form: SignupForm, idempotencyKey: string) =>
      api.post<SignupAnswer>('/api/auth/signup', form, { idempotencyKey, auth: true, noRefresh: true, timeoutMs: 15_000 }),
    sendVerifyCode: (email: string) => api.post('/api/auth/email/verify/send', { email }, { auth: true, noRefresh: true }),
    verifyEmail: (email: string, code: string, device: DeviceRecord) =>
      api.post<Partial<SignInAnswer> & { verified?: boolean }>('/api/auth/email/verify', { email, code, device }, { auth: true, noRefresh: true, timeoutMs: 15_000 }),
    forgot: (email: string) => api.post('/api/auth/password/forgot', { email }, { noRefresh: true }),
    checkReset: (token: string) => api.get<{ email?: string }>('/api/auth/password/reset/check', { query: { token }, noRefresh: true }),
    reset: (token: string, newPassword: string) => api.post('/api/auth/password/reset', { token, newPassword }, { noRefresh: true }),
    patchMe: (fields: { name?: string; language?: string; country?: string }) => api.request<Profile>('PATCH', '/api/me', { body: fields }),
    changeEmail: (newEmail: string) => api.post('/api/me/email/change', { newEmail }),
    resendEmailCode: () => api.post('/api/me/email/verify/resend'),
    confirmEmail: (code: string) => api.post<Profile>('/api/me/email/confirm', { code }),
    changePhone: (countryCode: string, number: string, password: string) => api.post('/api/me/phone/change', { countryCode, number, password }),
    confirmPhone: (code: string) => api.post<Profile>('/api/me/phone/confirm', { code }),
    changePassword: (current: string, next: string, deviceId: string) => api.post('/api/me/password', { current, new: next, deviceId }),
    signOutAll: () => api.post('/api/me/signout-all'),
  };
}

export type AccountCalls = ReturnType<typeof accountCalls>;
