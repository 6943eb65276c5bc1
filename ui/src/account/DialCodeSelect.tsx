// The country of a phone number: the table's countries with their dial codes, Vietnam first.

import { COUNTRIES } from './formRules';

export function DialCodeSelect({ name, value, disabled, onChange }: { name: string; value: string; disabled?: boolean; onChange(code: string): void }) {
  return (
    <select name={name} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {COUNTRIES.map((c) => (
        <option key={c.code} value={c.code}>
          {c.code} +{c.dial}
        </option>
      ))}
    </select>
  );
}
