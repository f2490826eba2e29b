import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { chooseClient } from './api/client';
import { App } from './App';
import './styles.css';

const client = chooseClient();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App client={client} />
  </StrictMode>,
);
