import { createRoot } from 'react-dom/client';
import { ChatApp } from './App';
import { StartupFailure, startupFailure } from './StartupFailure';
import { markKeyboardLead } from './keyboardLead';
import './styles.css';

markKeyboardLead();
const failure = startupFailure(window.location.search);
createRoot(document.getElementById('root')!).render(failure ? <StartupFailure failure={failure} /> : <ChatApp />);
