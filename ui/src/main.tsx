import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { getPlatform } from './platform';
import { serviceBaseFor } from './shell/config';
import { createServices } from './shell/services';
import { roleOf, startPage } from './shell/startup';
import './styles.css';

const firstHash = location.hash;
const services = createServices(getPlatform(), { role: roleOf(firstHash), apiBase: serviceBaseFor(globalThis) });
startPage(services, firstHash, (hash) => history.replaceState(history.state, '', hash === '#' ? location.pathname + location.search : hash));

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App services={services} />
    </StrictMode>,
  );
}
