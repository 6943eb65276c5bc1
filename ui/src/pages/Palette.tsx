// "/palette": the quick-open overlay filling the page, where the global hotkey leads. Closing it
// hides the window and leaves the page at "/main".

import { QuickOpen } from '../home/QuickOpen';
import { useServices } from '../shell/context';

export default function Palette() {
  const s = useServices();
  const close = (navigated: boolean) => {
    if (navigated) return; // a command took the page elsewhere: the window stays
    void s.platform.hideWindow('palette').catch(() => {});
    s.navigate('/main');
  };
  return <QuickOpen fill onClose={close} />;
}
