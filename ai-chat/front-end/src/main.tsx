import { createRoot } from 'react-dom/client';
import { ChatApp } from './App';
import { StartupFailure, startupFailure } from './StartupFailure';
import './styles.css';

const failure = startupFailure(window.location.search);
createRoot(document.getElementById('root')!).render(failure ? <StartupFailure failure={failure} /> : <ChatApp />);
