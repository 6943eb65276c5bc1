// The password strength bar (0 to 4) under a new password.

import { t } from '../i18n/format';
import { passwordStrength } from './formRules';

export function StrengthMeter({ password }: { password: string }) {
  const points = passwordStrength(password);
  return (
    <div className="hint" aria-live="polite">
      <div className="strength" aria-hidden="true">
        {[1, 2, 3, 4].map((n) => (
          <span key={n} className={points >= n ? 'on' : undefined} />
        ))}
      </div>
      {password !== '' && t(`signup.strength.${points}`)}
    </div>
  );
}
